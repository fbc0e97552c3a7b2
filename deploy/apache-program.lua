-- What Apache httpd answers at html.cgi's own URL, /cgi-bin/html.cgi, however
-- the program runs there (mod_cgid, mod_proxy_fcgi): the package's
-- /etc/apache2/conf-available/html-cgi.conf and html-fcgi.conf hook it in for
-- that URL only, and the private configurations of this folder do the same,
-- so that one file holds the program's rules under every Apache:
--   <Location "/cgi-bin/html.cgi">
--     LuaHookFixups /usr/share/html-cgi/apache-program.lua program
--   </Location>
-- <Location> matches the path once httpd has decoded and normalised it, so
-- every spelling that httpd would map to the program comes here, and PATH_INFO
-- below it too.
--
-- - GET and HEAD are the only methods: any other gets 405 with
--   "Allow: GET, HEAD" before anything runs.
-- - A GET or HEAD with a body gets 400, as lighttpd answers it itself: the
--   program reads no body, and a CGI program that leaves one unread breaks
--   httpd's pipe to it.
-- - Only the target /cgi-bin/html.cgi as the client sent it, with or without
--   a query string, reaches the program: /cgi-bin/html%2ecgi,
--   //cgi-bin/html.cgi, /x/../cgi-bin/html.cgi and PATH_INFO get 404.
-- - Every response here, an error or the program's own, carries the headers
--   below.
--
-- These are done in Lua because httpd's own directives cannot: its 405 sends
-- an Allow header of its own, empty, which mod_headers cannot reach, and its
-- conditions on the request line cannot answer 405 or 400 with a body.
require "apache2"

html_cgi_headers = {
  ["X-Content-Type-Options"] = "nosniff",
  ["Referrer-Policy"] = "no-referrer",
  ["Content-Security-Policy"] = "default-src 'none'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'",
}

local method_not_allowed = [[
<!DOCTYPE HTML PUBLIC "-//IETF//DTD HTML 2.0//EN">
<html><head>
<title>405 Method Not Allowed</title>
</head><body>
<h1>Method Not Allowed</h1>
</body></html>
]]

-- The headers, the method and the body, which hold on every path of a
-- private site too: apache2.DONE or a status when it is refused, nil when not.
function html_cgi_refuse(r)
  -- The error table is the one that every response carries, an error page
  -- or the program's own.
  for name, value in pairs(html_cgi_headers) do
    r.err_headers_out[name] = value
  end
  if r.method ~= "GET" and r.method ~= "HEAD" then
    r.status = 405
    r.err_headers_out["Allow"] = "GET, HEAD"
    r.content_type = "text/html; charset=iso-8859-1"
    r:puts(method_not_allowed)
    return apache2.DONE
  end
  local length = r.headers_in["Content-Length"]
  if r.headers_in["Transfer-Encoding"] or (length and not length:match("^0*$")) then
    return 400
  end
  return nil
end

-- The path as the client sent it, without the scheme and host of an
-- absolute target, and without the query string.
function html_cgi_path(r)
  return (r.unparsed_uri:gsub("^%a[%w+.-]*://[^/?]*", "", 1):match("^[^?]*"))
end

function program(r)
  local refused = html_cgi_refuse(r)
  if refused then
    return refused
  end
  if html_cgi_path(r) ~= "/cgi-bin/html.cgi" then
    return 404
  end
  -- On to httpd's own handler, which runs the program.
  return apache2.DECLINED
end
