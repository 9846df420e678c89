-- Twin of benchmarks/choose_calls.qrn for Lua 5.4: the same work; prints the same checksum.
local function choose(n, k, m)
  if k == 0 then return m % 1009 end
  if k == n then return (m + n) % 1009 end
  return (choose(n - 1, k - 1, m + k) + choose(n - 1, k, m * 3 % 1009)) % 1000003
end

local function work()
  local s = 0
  for i = 0, 59 do
    s = (s * 7 + choose(14 + i % 2, 6 + i % 3, i)) % 1000003
  end
  return s
end

print(work())
