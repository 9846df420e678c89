-- Twin of benchmarks/tak_calls.qrn for Lua 5.4: the same work; prints the same checksum.
local function tak(x, y, z)
  if y < x then
    return tak(tak(x - 1, y, z), tak(y - 1, z, x), tak(z - 1, x, y))
  end
  return z
end

local function work()
  local s = 0
  for i = 0, 11 do
    s = s * 7 + tak(16 + i % 3, 10 + i % 2, 4)
  end
  return s % 1000003
end

print(work())
