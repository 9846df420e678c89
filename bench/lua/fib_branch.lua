-- Twin of benchmarks/fib_branch.qrn for Lua 5.4: the same work; prints the same checksum.
local function fib(n)
  if n < 2 then return n end
  return fib(n - 1) + fib(n - 2)
end

local function work()
  local s = 0
  for i = 0, 699 do
    s = (s + fib(15) + i) % 1000003
  end
  return s
end

print(work())
