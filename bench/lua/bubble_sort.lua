-- Twin of benchmarks/bubble_sort.qrn for Lua 5.4: the same work; prints the same checksum.
local function work()
  local xs = {}
  for i = 0, 511 do xs[i] = 0 end
  local seed = 12345
  local s = 0
  for _ = 1, 8 do
    for i = 0, 511 do
      seed = (seed * 1103 + 12345) % 65521
      xs[i] = seed
    end
    local n = 512
    while n > 1 do
      for j = 0, n - 2 do
        if xs[j] > xs[j + 1] then
          local t = xs[j]
          xs[j] = xs[j + 1]
          xs[j + 1] = t
        end
      end
      n = n - 1
    end
    for k = 0, 511 do
      s = (s * 31 + xs[k]) % 1000003
    end
  end
  return s
end

print(work())
