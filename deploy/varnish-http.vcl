# Varnish in front of html.fcgi answering HTTP itself (HTML_FCGI_HTTP_LISTEN),
# caching its answers. A page is the same bytes for the same target, and
# html.fcgi keeps no state, so Varnish's built-in rules apply as they are:
# GET and HEAD are looked up in the cache and fetched on a miss (answers that
# say nothing of caching are kept for default_ttl, 120 s), any other method
# is passed to html.fcgi, which answers it 405. Varnish keeps its connections
# to html.fcgi open and closes an idle one after 60 s
# (backend_idle_timeout), before html.fcgi's 75 s.
#
# Varnish reads no environment, so the words in @…@ are filled in before use,
# as for nginx.conf:
#   @HTML_FCGI_HTTP_LISTEN@  where html.fcgi listens: 127.0.0.1:8081 (for a
#                            unix socket, .path = "/path/to/socket" in place
#                            of .host)
# Then html.fcgi, and Varnish in the foreground, listening on 127.0.0.1:8080,
# its shared memory and compiled VCL in the state folder:
#   HTML_FCGI_HTTP_LISTEN=127.0.0.1:8081 /usr/sbin/html.fcgi &
#   varnishd -F -a 127.0.0.1:8080 -f /path/to/varnish-http.vcl -n /path/to/state -s malloc,64m
# and varnishlog -n /path/to/state shows what it does. server.peers.proxies
# (tests/server/http-peers) runs it so, on free loopback ports, with
# -s malloc,16m and -p thread_pool_min=10 to start small.
vcl 4.1;

backend html_fcgi {
  .host = "@HTML_FCGI_HTTP_LISTEN@";
}

sub vcl_recv {
  # html.fcgi tells its status and ping (HTML_FCGI_STATUS_PATH,
  # HTML_FCGI_PING_PATH) to loopback peers, and Varnish is one, for every
  # client: they are not passed, and are asked of html.fcgi's own address on
  # this machine. Any path under the prefix, with the target's scheme and
  # host or without, gets the 404 that html.fcgi gives an unknown path.
  if (req.url ~ "^([A-Za-z]+://[^/]*)?/html-fcgi-") {
    return (synth(404));
  }
}

sub vcl_synth {
  if (resp.status == 404) {
    set resp.http.Content-Type = "text/plain";
    set resp.http.X-Content-Type-Options = "nosniff";
    set resp.http.Referrer-Policy = "no-referrer";
    set resp.http.Content-Security-Policy = "default-src 'none'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";
    synthetic("404 Not Found" + {"
"});
    return (deliver);
  }
}
