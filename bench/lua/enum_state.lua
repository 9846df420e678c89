-- Twin of benchmarks/enum_state.qrn for Lua 5.4: the same work; prints the same checksum.
local IDLE, RUN, HALT = 0, 1, 2

local function next_state(s, c)
  local tag, n = s[1], s[2]
  if tag == IDLE then
    if c % 3 == 0 then return { RUN, n + 1 } end
    return { IDLE, n }
  elseif tag == RUN then
    if c % 5 == 0 then return { HALT, n * 2 % 1000003 } end
    return { RUN, n + c % 7 }
  else
    return { IDLE, n + 1 }
  end
end

local function work()
  local st = { IDLE, 0 }
  for i = 0, 499999 do
    st = next_state(st, i)
  end
  if st[1] == IDLE then return st[2] end
  if st[1] == RUN then return 2 * st[2] end
  return 3 * st[2]
end

print(work())
