-- Twin of benchmarks/fn_closures.qrn for Lua 5.4: the same work; prints the same checksum.
local function triple(x) return x * 3 % 1000003 end

local function halve(x) return x // 2 end

local function apply(f, x) return f(x) end

local function pick(i)
  if i % 2 == 0 then return triple end
  return halve
end

local function work()
  local s = 1
  for i = 0, 199999 do
    local k = i % 13
    local shift = function(x) return (x + k) % 1000003 end
    s = apply(shift, s)
    s = apply(pick(i), s) + 1
  end
  return s
end

print(work())
