-- Load script for the invoke endpoint: a small JSON notification, POSTed on kept-alive connections.
--   wrk -t2 -c64 -d5s --latency -s bench/post.lua http://127.0.0.1:8081/extension/invoke
wrk.method = "POST"
wrk.body = '{"traceId":"bench-trace-1","invokedFunctionUrn":"urn:tarnweave:function:bench"}'
wrk.headers["Content-Type"] = "application/json"
