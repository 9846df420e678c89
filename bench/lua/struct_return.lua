-- Twin of benchmarks/struct_return.qrn for Lua 5.4: the same work; prints the same checksum.
local function step(v, k)
  return { x = (v.x + k) % 1000003, y = (v.y + v.x * 3) % 1000003 }
end

local function work()
  local v = { x = 1, y = 2 }
  for i = 0, 999999 do
    v = step(v, i)
  end
  return v.x + v.y
end

print(work())
