#pragma once

#include <httplib.h>

#include <string>
#include <vector>

namespace vt {

// The addresses by which a grower's browser can open the box while login is off, as links
// ("http://ADDRESS[:PORT]/"): first the address the request itself reached, which this
// client's network routes to the box, then the box's .local name (its host name as the local
// network's multicast names give it), when it has a host name. The port is the one the request
// reached, left out when it is 80.
std::vector<std::string> boxLinks(const httplib::Request& request);

// Whether the request's Accept header asks for an HTML page (a browser's address bar does; the
// web page's own API calls and scripts do not).
bool acceptsHtml(const httplib::Request& request);

// The small page a browser gets in place of the host rule's JSON reason: why the name it used
// is refused, and `links` to open the box by instead. `host` (the name the request used) and
// every link are HTML-escaped.
std::string hostRefusalPage(const std::string& host, const std::vector<std::string>& links);

}  // namespace vt
