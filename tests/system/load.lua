-- wrk's script for the load through a server: every answer must be a 200
-- whose body is the very bytes of the golden file HTML_CGI_EXPECTED (less
-- its CGI header). Prints "wrong answers: N" at the end; wrk itself counts
-- the non-2xx answers and the socket errors.
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init()
  local file = assert(io.open(os.getenv("HTML_CGI_EXPECTED"), "rb"))
  local golden = file:read("*a")
  file:close()
  expected = golden:sub(golden:find("\n\n", 1, true) + 2)
  wrong = 0
end

function response(status, headers, body)
  if status ~= 200 or body ~= expected then
    wrong = wrong + 1
  end
end

function done()
  local total = 0
  for _, thread in ipairs(threads) do
    total = total + thread:get("wrong")
  end
  io.write(string.format("wrong answers: %d\n", total))
end
