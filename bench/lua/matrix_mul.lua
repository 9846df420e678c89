-- Twin of benchmarks/matrix_mul.qrn for Lua 5.4: the same work; prints the same checksum.
local N = 10

local function multiply(a, b, c, n)
  for i = 0, n - 1 do
    for j = 0, n - 1 do
      local sum = 0
      for k = 0, n - 1 do
        sum = sum + a[i][k] * b[k][j]
      end
      c[i][j] = sum % 1009
    end
  end
end

local function matrix(seed)
  local m = {}
  for r = 0, N - 1 do
    m[r] = {}
    for c = 0, N - 1 do m[r][c] = (r * 7 + c * 3 + seed) % 10 end
  end
  return m
end

local function work()
  local a, b, c = matrix(1), matrix(2), matrix(0)
  local s = 0
  for round = 0, 299 do
    multiply(a, b, c, N)
    for i = 0, N - 1 do
      for j = 0, N - 1 do
        a[i][j] = c[i][j]
        s = (s + c[i][j]) % 1000003
      end
    end
  end
  return s
end

print(work())
