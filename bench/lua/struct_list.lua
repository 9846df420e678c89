-- Twin of benchmarks/struct_list.qrn for Lua 5.4: the same work; prints the same checksum.
-- `int` remainder takes the sign of the dividend, as math.fmod does on integers.
local fmod = math.fmod

local function work()
  local ps = {}
  for i = 0, 31 do ps[i] = { pos = i * 3, vel = i % 5 } end
  for round = 0, 19999 do
    for j = 0, 31 do
      local p = ps[j]
      p.pos = fmod(p.pos + p.vel + round, 10007)
      if p.pos > 5000 then
        p.vel = p.vel - 1
      else
        p.vel = p.vel + 1
      end
    end
  end
  local s = 0
  for k = 0, 31 do
    s = fmod(s * 31 + ps[k].pos * 7 + ps[k].vel, 1000003)
  end
  return s
end

print(work())
