-- Twin of benchmarks/struct_pairs.qrn for Lua 5.4: the same work; prints the same checksum.
local function add(a, b)
  return {re = (a.re + b.re) % 10007, im = (a.im + b.im) % 10007}
end

local function mul(a, b)
  return {re = (a.re * b.re + 100140049 - a.im * b.im) % 10007, im = (a.re * b.im + a.im * b.re) % 10007}
end

local function norm(a) return (a.re * a.re + a.im * a.im) % 10007 end

local function work()
  local z = {re = 1, im = 0}
  local c = {re = 3, im = 5}
  local s = 0
  for i = 0, 199999 do
    z = add(mul(z, z), c)
    s = (s + norm(z)) % 1000003
  end
  return s
end

print(work())
