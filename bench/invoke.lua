-- wrk script: a small invoke notification, as the platform sends it.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"traceId":"6c2a1e4b9f0d4c7e8a3b5d2f1e0c9a8b","invokedFunctionUrn":"urn:tarnweave:fn:bench"}'
