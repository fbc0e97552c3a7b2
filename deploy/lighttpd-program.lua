-- What lighttpd answers at html.cgi's own URL, /cgi-bin/html.cgi, however
-- the program runs there (mod_cgi, mod_fastcgi): the package's
-- /etc/lighttpd/conf-available/50-html-cgi.conf and 50-html-fcgi.conf run it
-- for that URL only, and the private configurations of this folder do the
-- same, so that one file holds the program's rules under every lighttpd.
-- lighttpd-program.conf adds the headers.
--
-- - GET and HEAD are the only methods: any other gets 405 with
--   "Allow: GET, HEAD" before anything runs. (lighttpd itself answers 501 to
--   a method it does not know, and 400 to a GET or HEAD with a body.)
-- - Only the target /cgi-bin/html.cgi as the client sent it, with or without
--   a query string, reaches the program: /cgi-bin/html%2ecgi,
--   //cgi-bin/html.cgi, /x/../cgi-bin/html.cgi and PATH_INFO get 404.
-- - The program gets the query string as the client sent it, as under Apache
--   and nginx, whatever lighttpd's server.http-parseopts normalise in it.
--
-- lighttpd's own conditions see the decoded path, in which
-- /cgi-bin/html%2ecgi is /cgi-bin/html.cgi, and its regular expressions fail
-- on a target that is not UTF-8; plain string comparison here does neither.
local r = lighty.r
local method = r.req_attr["request.method"]
if method ~= "GET" and method ~= "HEAD" then
  -- lighttpd-program.conf adds the Allow header: lighttpd drops the headers
  -- set here from an error response.
  return 405
end

-- The target as the client sent it, without the scheme and host of an
-- absolute target, and without a fragment, which lighttpd drops itself.
local target = r.req_attr["request.orig-uri"]:gsub("^%a[%w+.-]*://[^/?]*", "", 1):match("^[^#]*")
local path, query = target:match("^([^?]*)%??(.*)$")
if path ~= "/cgi-bin/html.cgi" then
  return 404
end
r.req_attr["uri.query"] = query
return 0
