-- Twin of benchmarks/text_interp.qrn for Lua 5.4: the same work; prints the same checksum.
local function work()
  local s = 0
  for i = 0, 199999 do
    local r = i % 7
    local t = string.format("%d:%d-%d", i, s, r)
    s = (s * 7 + #t + i) % 1000003
  end
  return s
end

print(work())
