-- Twin of benchmarks/sieve_flags.qrn for Lua 5.4: the same work; prints the same checksum.
local function sieve(flags, n)
  for i = 0, n - 1 do flags[i] = true end
  local count = 0
  local p = 2
  while p < n do
    if flags[p] then
      count = count + 1
      local m = p * p
      while m < n do
        flags[m] = false
        m = m + p
      end
    end
    p = p + 1
  end
  return count
end

local function work()
  local flags = {}
  for i = 0, 239 do flags[i] = true end
  local s = 0
  for round = 0, 3999 do
    s = (s * 31 + sieve(flags, 240 - round % 40)) % 1000003
  end
  return s
end

print(work())
