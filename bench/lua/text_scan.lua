-- Twin of benchmarks/text_scan.qrn for Lua 5.4: the same work; prints the same checksum.
local function work()
  local t = ""
  for _ = 1, 2000 do
    t = t .. "pack my box with five dozen liquor jugs, "
  end
  local n = 0
  for _ = 1, 12 do
    for ch in string.gmatch(t, utf8.charpattern) do
      if ch == "o" then n = n + 1 end
    end
  end
  return n + #t
end

print(work())
