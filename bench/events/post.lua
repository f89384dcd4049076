-- POSTs one small event list per request and counts the answers by status.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '[{"type":"disk","source":"smartd","created":1700000000,"reference":"r-1",' ..
           '"info":{"dev":"/dev/sda","temp":41},"file":["/var/log/syslog"]}]'

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  ok = 0
  other = 0
end

function response(status, headers, body)
  if status == 200 then ok = ok + 1 else other = other + 1 end
end

function done(summary, latency, requests)
  local o, x = 0, 0
  for _, t in ipairs(threads) do
    o = o + t:get("ok")
    x = x + t:get("other")
  end
  io.write(string.format("answers: 200 %d, other %d\n", o, x))
end
