-- Twin of benchmarks/calls_deep.qrn for Lua 5.4: the same work; prints the same checksum.
local function leaf(a, b)
  local t = a * 3 + b
  return t % 1009
end

local function mid(a)
  local u = leaf(a, 7)
  local v = leaf(u, a)
  return u + v
end

local function top(a)
  local w = mid(a)
  local z = w * 2 + a
  return z % 1000003
end

local function work()
  local s = 0
  for i = 0, 399999 do
    s = (s + top(i % 5000)) % 1000003
  end
  return s
end

print(work())
