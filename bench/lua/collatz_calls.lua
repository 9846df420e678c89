-- Twin of benchmarks/collatz_calls.qrn for Lua 5.4: the same work; prints the same checksum.
local function steps(n)
  local c = 0
  local x = n
  while x ~= 1 do
    if x % 2 == 0 then
      x = x // 2
    else
      x = 3 * x + 1
    end
    c = c + 1
  end
  return c
end

local function work()
  local s = 0
  for i = 1, 30000 do
    s = s + steps(i)
  end
  return s
end

print(work())
