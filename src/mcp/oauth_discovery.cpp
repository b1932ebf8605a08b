/*
 * Reads what servers say about where to sign in, builds the addresses to try next, and decides
 * which hosts a sign-in request or a token may go to. One splitter cuts addresses into origin and
 * path, for resource comparison and well-known addresses alike. The host checks share one
 * normalised form of a host: the gate judges names and literals without resolving them, while the
 * pin and judge_sign_in_address also judge what a name resolves to. No state is kept between
 * calls; the returned closures own the host, firewall and resolver they need.
 */
#include "mcp/oauth_discovery.hpp"

#include "core/absolute_url.hpp"
#include "core/text.hpp"
#include "mcp/token_reply.hpp"
#include "safety/browser_guard.hpp"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace kelo::mcp {

namespace oauth_discovery_detail {

// The MCP address's origin and path (without query and fragment; "" for the root).
struct Split {
  std::string origin;
  std::string path;
};

// Parsing only validates the text and gives the origin; the path is cut from the raw text, so its
// case and escapes stay as written. Nothing is returned for text that is not an absolute address.
std::optional<Split> split(std::string_view text) {
  auto parsed = url::parse_absolute(text);
  if (!parsed) return std::nullopt;
  Split out{url::origin_of(*parsed), ""};
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return out;
  auto rest = text.substr(scheme_end + 3);
  auto path_start = rest.find_first_of("/?#");
  // A "?" or "#" before any "/" means there is no path: a slash inside a query such as ?next=/a
  // must not be taken for one.
  if (path_start == std::string_view::npos || rest[path_start] != '/') return out;
  auto path = rest.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  // The root counts as no path, so an address with and without its final root slash compares
  // equal. Deeper trailing slashes stay: /mcp/ remains /mcp/.
  if (path == "/") path = "";
  out.path = std::string(path);
  return out;
}

bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == '~' || c == '+' ||
         c == '/';
}

}  // namespace oauth_discovery_detail

namespace odd = oauth_discovery_detail;

// Walks the header once, telling a scheme name from a parameter by whether "=" follows. For `Basic
// realm="x", Bearer scope="a b"`, "basic" clears the flag, realm is read but dropped, "bearer"
// sets the flag, and scope becomes "a b". A parameter given twice keeps its last value.
BearerChallenge read_bearer_challenge(std::string_view header) {
  BearerChallenge out;
  bool bearer = false;
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t' || header[i] == ',')) ++i;
  };
  while (i < header.size()) {
    skip_space();
    std::size_t start = i;
    while (i < header.size() && odd::is_token_char(header[i])) ++i;
    std::string name = text::to_lower(header.substr(start, i - start));
    if (name.empty()) {
      // A character that fits no name is stepped over; without this the loop would stand still on
      // it.
      ++i;
      continue;
    }
    while (i < header.size() && header[i] == ' ') ++i;
    if (i >= header.size() || header[i] != '=') {
      // A scheme name starts a new challenge.
      bearer = name == "bearer";
      continue;
    }
    ++i;
    while (i < header.size() && header[i] == ' ') ++i;
    std::string value;
    if (i < header.size() && header[i] == '"') {
      ++i;
      while (i < header.size() && header[i] != '"') {
        // A backslash in a quoted value is dropped and the next character taken literally, so an
        // escaped quote does not end the value.
        if (header[i] == '\\' && i + 1 < header.size()) ++i;
        value += header[i++];
      }
      // Steps past the closing quote. With an unclosed one the index ends beyond the header, which
      // the bounds tests of the loops tolerate.
      ++i;
    } else {
      while (i < header.size() && header[i] != ',' && header[i] != ' ') value += header[i++];
    }
    // The value is parsed even for other schemes, so that its text is not mistaken for a new
    // scheme name.
    if (!bearer) continue;
    if (name == "resource_metadata") out.resource_metadata = value;
    else if (name == "scope") out.scope = value;
    else if (name == "error") out.error = value;
  }
  return out;
}

// Path and query keep their case, since only scheme and host are case-insensitive. The query is
// part of the identity: the same path with ?a=1 and ?a=2 gives two resources. Text that cannot be
// split comes back merely without its fragment.
std::string canonical_resource(std::string_view mcp_url) {
  std::string_view text = mcp_url.substr(0, mcp_url.find('#'));
  auto parts = odd::split(text);
  if (!parts) return std::string(text);
  auto query = text.find('?');
  return text::to_lower(parts->origin) + parts->path +
         (query == std::string_view::npos ? std::string() : std::string(text.substr(query)));
}

std::vector<std::string> resource_metadata_candidates(std::string_view mcp_url,
                                                      const std::optional<std::string>& from_challenge) {
  std::vector<std::string> out;
  // A challenge address that is not absolute is ignored and the well-known ones still apply.
  if (from_challenge && url::parse_absolute(*from_challenge)) out.push_back(*from_challenge);
  auto parts = odd::split(mcp_url);
  if (!parts) return out;
  if (!parts->path.empty()) out.push_back(parts->origin + "/.well-known/oauth-protected-resource" + parts->path);
  out.push_back(parts->origin + "/.well-known/oauth-protected-resource");
  return out;
}

// Parsing is told not to throw, so broken JSON arrives as a discarded value. `resource` and at
// least one authorization server are required; scopes stay optional.
Result<ResourceMetadata> read_resource_metadata(std::string_view body) {
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return Error{"Failed to parse protected resource metadata JSON"};
  ResourceMetadata out;
  auto resource = text_member(value, "resource");
  if (!resource) return Error{"Protected resource metadata missing resource"};
  out.resource = std::move(*resource);
  if (auto servers = text_list_member(value, "authorization_servers")) out.authorization_servers = std::move(*servers);
  if (out.authorization_servers.empty()) return Error{"Protected resource metadata names no authorization server"};
  out.scopes_supported = text_list_member(value, "scopes_supported");
  return out;
}

// Compares paths without their queries. A resource path of /mcp/ loses its slash and covers /mcp
// and /mcp/x but not /mcpx, because the prefix must be followed by "/".
bool resource_covers(std::string_view resource, std::string_view mcp_url) {
  auto r = odd::split(canonical_resource(resource));
  auto m = odd::split(canonical_resource(mcp_url));
  if (!r || !m) return false;
  if (text::to_lower(r->origin) != text::to_lower(m->origin)) return false;
  std::string rp = r->path;
  while (!rp.empty() && rp.back() == '/') rp.pop_back();
  if (rp.empty()) return true;
  return m->path == rp || m->path.starts_with(rp + "/");
}

// For an issuer with path /t1/ the slash is dropped and three addresses result: both well-known
// names followed by /t1, then /t1 followed by the OpenID one. Without a path the third would
// repeat the second, so it is left out.
std::vector<std::string> authorization_metadata_candidates(std::string_view issuer) {
  std::vector<std::string> out;
  auto parts = odd::split(issuer);
  if (!parts) return out;
  std::string path = parts->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  out.push_back(parts->origin + "/.well-known/oauth-authorization-server" + path);
  out.push_back(parts->origin + "/.well-known/openid-configuration" + path);
  if (!path.empty()) out.push_back(parts->origin + path + "/.well-known/openid-configuration");
  return out;
}

std::string_view client_auth_text(ClientAuth auth) {
  switch (auth) {
    case ClientAuth::None: return "none";
    case ClientAuth::SecretPost: return "client_secret_post";
    case ClientAuth::SecretBasic: return "client_secret_basic";
  }
  return "none";
}

std::optional<ClientAuth> client_auth_from_text(std::string_view text) {
  if (text == "none") return ClientAuth::None;
  if (text == "client_secret_post") return ClientAuth::SecretPost;
  if (text == "client_secret_basic") return ClientAuth::SecretBasic;
  return std::nullopt;
}

// Basic wins when both methods are listed, and is also the answer when the list names neither;
// post is chosen only where it is listed and basic is not.
ClientAuth choose_client_auth(bool has_secret, const std::vector<std::string>& supported) {
  if (!has_secret) return ClientAuth::None;
  auto lists = [&](std::string_view m) { return std::find(supported.begin(), supported.end(), m) != supported.end(); };
  if (supported.empty() || lists("client_secret_basic")) return ClientAuth::SecretBasic;
  if (lists("client_secret_post")) return ClientAuth::SecretPost;
  return ClientAuth::SecretBasic;
}

std::string unsupported_client_auth(std::string_view method) {
  return fmt::format(
      "The client is registered to authenticate by {} at the token endpoint, which Kelo does not do (it does "
      "client_secret_basic, client_secret_post and none)",
      method);
}

// A Basic method without a secret falls through to the form and sends the client_id alone. With
// the method "none" a stored secret is left out of the form.
Status add_client_auth(http::Request& request, std::vector<std::pair<std::string, std::string>>& form,
                       const std::optional<std::string>& method, const std::string& client_id,
                       const std::optional<std::string>& client_secret) {
  const auto auth = method ? client_auth_from_text(*method) : ClientAuth::SecretPost;
  if (!auth) return Error{unsupported_client_auth(*method)};
  if (*auth == ClientAuth::SecretBasic && client_secret) {
    request.client_basic(client_id, *client_secret);
    return ok();
  }
  form.emplace_back("client_id", client_id);
  if (*auth != ClientAuth::None && client_secret) form.emplace_back("client_secret", *client_secret);
  return ok();
}

std::optional<std::string> token_type_problem(const std::optional<std::string>& token_type) {
  if (!token_type || text::to_lower(*token_type) == "bearer") return std::nullopt;
  return fmt::format("The token endpoint issued a token of the type {}: Kelo sends Bearer tokens only",
                     text::log_safe(*token_type));
}

namespace oauth_discovery_detail {

// Gives the one form in which hosts are compared: "[::1]" becomes "::1" and "LocalHost." becomes
// "localhost". Without dropping the final dots, a fully qualified spelling would slip past the
// name comparisons.
std::string bare_host(std::string_view host) {
  std::string out = text::to_lower(host);
  if (out.size() >= 2 && out.front() == '[' && out.back() == ']') out = out.substr(1, out.size() - 2);
  while (out.ends_with('.')) out.pop_back();
  return out;
}

}  // namespace oauth_discovery_detail

std::string host_of(std::string_view address) {
  auto parsed = url::parse_absolute(address);
  return parsed ? odd::bare_host(parsed->host) : std::string();
}

// Judges the text alone and resolves nothing, so another name that happens to point at loopback is
// not one here. The error code keeps make_address from throwing on names.
bool is_loopback_host(std::string_view host) {
  const std::string h = odd::bare_host(host);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(h, ec);
  return !ec && address.is_loopback();
}

Status require_secure_address(std::string_view address, std::string_view what) {
  auto parsed = url::parse_absolute(address);
  if (!parsed) return Error{fmt::format("Kelo does not use the {} {}: it is not an absolute address", what, address)};
  if (parsed->scheme == "https") return ok();
  if (parsed->scheme == "http" && is_loopback_host(parsed->host)) return ok();
  return Error{fmt::format(
      "Kelo does not use the {} {}: sign-in addresses must be HTTPS (plain HTTP only on this machine's loopback)",
      what, address)};
}

// At most one slash is removed from each side, and the rest must match exactly, case included.
bool same_issuer(std::string_view a, std::string_view b) {
  if (a.ends_with('/')) a.remove_suffix(1);
  if (b.ends_with('/')) b.remove_suffix(1);
  return a == b;
}

std::optional<std::string> bound_address(const models::UserConnection& connection) {
  return connection.mcp_url ? connection.mcp_url : connection.resource;
}

// The transport is checked first, so an address that is not allowed is reported as such before any
// comparison. Both addresses are compared in canonical form: a different host case or fragment is
// no change, a different path or query is.
std::optional<std::string> token_audience_problem(std::string_view provider_id,
                                                  const models::UserConnection& connection,
                                                  std::string_view mcp_url) {
  if (Status secure = require_secure_address(mcp_url, "MCP server address"); !secure) return secure.error();
  const auto bound = bound_address(connection);
  if (!bound) {
    return fmt::format(
        "Kelo does not know which address {} was connected for: its token is not sent to {}. Connect it again",
        provider_id, mcp_url);
  }
  if (canonical_resource(*bound) != canonical_resource(mcp_url)) {
    return fmt::format(
        "The address of {} changed from {} to {} since it was connected: its token is not sent there. Connect it "
        "again",
        provider_id, *bound, mcp_url);
  }
  return std::nullopt;
}

// The closure is asked per host and resolves nothing: a name other than the localhost ones passes
// here, and its addresses are left to the pin.
http::HostGate sign_in_gate(http::HostGate firewall, std::string mcp_host) {
  return [firewall = std::move(firewall), mcp_host = odd::bare_host(mcp_host)](std::string_view host) -> Status {
    if (firewall) {
      // The firewall comes before the exemptions, so its refusal holds for the MCP server's own
      // host too.
      if (Status allowed = firewall(host); !allowed) return allowed;
    }
    const std::string h = odd::bare_host(host);
    if (h == mcp_host) return ok();
    // A server on this machine may have its sign-in on this machine too.
    if (is_loopback_host(mcp_host) && is_loopback_host(h)) return ok();
    std::optional<std::string> why;
    if (h == "localhost" || h.ends_with(".localhost")) {
      why = "a loopback address";
    } else {
      boost::system::error_code ec;
      auto address = asio::ip::make_address(h, ec);
      if (!ec) why = safety::unreachable_address_reason(address);
    }
    if (!why) return ok();
    return Error{fmt::format("Kelo does not send sign-in requests to {}: it is {}, and the MCP server is not there", h,
                             *why)};
  };
}

// Any lookup failure gives an empty list rather than an error.
std::vector<asio::ip::address> resolve_host_name(const std::string& host) {
  std::vector<asio::ip::address> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type keeps the resolver from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return out;
  for (auto* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      // address_v4 takes its number in host byte order while the socket structure holds network
      // order; the IPv6 bytes below are copied as they are.
      out.emplace_back(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (a->ai_family == AF_INET6) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), in->sin6_addr.s6_addr, bytes.size());
      out.emplace_back(asio::ip::address_v6(bytes));
    }
  }
  ::freeaddrinfo(found);
  return out;
}

namespace oauth_discovery_detail {

// The addresses `host` (a name) resolves to, each judged as the sign-in gate
// judges an address; the MCP server's own host's are not judged.
Result<std::vector<asio::ip::address>> judged_addresses(const std::string& host, std::string_view what,
                                                        std::string_view mcp_host, const NameResolver& resolve) {
  auto found = resolve(host);
  const std::string mcp = bare_host(mcp_host);
  if (host == mcp) return found;
  const auto own = safety::own_addresses();
  for (const auto& a : found) {
    // Only loopback addresses are let through for a loopback MCP server; a private network address
    // is still judged.
    if (is_loopback_host(mcp) && a.is_loopback()) continue;
    if (auto why = safety::unreachable_address_reason(a, own)) {
      return Error{fmt::format(
          "Kelo does not send sign-in requests to {} (the {}): it resolves to {}, {}, and the MCP server is not there",
          host, what, a.to_string(), *why)};
    }
  }
  return found;
}

bool is_address_literal(const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace oauth_discovery_detail

// The gate goes first, so a host refused by name is never looked up. Without a resolver the gate's
// verdict is the only one.
Status judge_sign_in_address(std::string_view address, std::string_view what, const http::HostGate& firewall,
                             std::string_view mcp_host, const NameResolver& resolve) {
  const std::string host = host_of(address);
  if (host.empty()) return Error{fmt::format("Kelo does not use the {} {}: it names no host", what, address)};
  if (Status gated = sign_in_gate(firewall, std::string(mcp_host))(host); !gated) return gated;
  // A literal the gate judged.
  if (odd::is_address_literal(host) || !resolve) return ok();
  if (auto judged = odd::judged_addresses(host, what, mcp_host, resolve); !judged) return Error{judged.error()};
  return ok();
}

// Judging and returning the same lookup matters: were the name resolved again for the transfer, it
// could lead to an address that was never judged.
http::HostPin sign_in_pin(std::string mcp_host, NameResolver resolve) {
  return [mcp_host = std::move(mcp_host), resolve = std::move(resolve)](std::string_view host)
             -> Result<std::vector<std::string>> {
    const std::string h = odd::bare_host(host);
    auto judged = odd::judged_addresses(h, "sign-in address", mcp_host, resolve ? resolve : resolve_host_name);
    if (!judged) return Error{judged.error()};
    std::vector<std::string> out;
    for (const auto& a : *judged) out.push_back(a.to_string());
    return out;
  };
}

}  // namespace kelo::mcp
