-- Twin of benchmarks/fn_values.qrn for Lua 5.4: the same work; prints the same checksum.
local function double(x) return x * 2 % 1000003 end
local function bump(x) return (x + 7) % 1000003 end
local function apply_twice(f, x) return f(f(x)) end

local function work()
  local s = 1
  for i = 0, 499999 do
    if i % 2 == 0 then
      s = apply_twice(double, s + i % 11)
    else
      s = apply_twice(bump, s)
    end
  end
  return s
end

print(work())
