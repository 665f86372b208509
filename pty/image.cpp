/*
 * Produces the texts that make up the sandbox image, derives the image's tag from them and writes
 * them out as a Docker build context. The start-up script is embedded in the Dockerfile, while the
 * hook settings, the proxy script and the themes are separate files that it copies in. image_tag
 * and write_build_context take the first three from the same functions, so an edit to one of them
 * changes both the files and the tag. Files are replaced through a temporary file and a rename,
 * and left alone when their content already matches.
 */
#include "pty/image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/core.h>

#include "core/json.hpp"
#include "core/util.hpp"
#include "pty/themes.hpp"

namespace zindo::pty::image {
namespace {

namespace fs = std::filesystem;

// Runs instead of ~/.bashrc when a pane container's interactive bash starts: installs the
// managed hook settings and theme files into the workspace's home volume, copies transcripts
// of an older image once, then evaluates the pane's launch line. Every step fails soft.
constexpr const char* kInitScript =
    R"SH(# zindo sandbox start-up, run by the container's interactive bash.
if [ -f "$HOME/.bashrc" ]; then . "$HOME/.bashrc"; fi
_zindo_pane="${ZINDO_PANE_ID:-$KESTOMAR_PANE_ID}"
if [ -n "$_zindo_pane" ]; then
  mkdir -p "$HOME/.zindo" "$HOME/.claude" 2>/dev/null
  _zindo_settings="$HOME/.claude/settings.json"
  if [ ! -s "$_zindo_settings" ]; then
    cp /etc/zindo/claude-hook-settings.json "$_zindo_settings" 2>/dev/null
  elif ! grep -q 'zindo-managed-hook' "$_zindo_settings" 2>/dev/null; then
    if jq --slurpfile m /etc/zindo/claude-hook-settings.json '.hooks = ((.hooks // {}) + $m[0].hooks)' "$_zindo_settings" >"$_zindo_settings.new" 2>/dev/null; then
      mv -f "$_zindo_settings.new" "$_zindo_settings"
    else
      rm -f "$_zindo_settings.new"
    fi
  fi
  mkdir -p "$HOME/.claude/themes" 2>/dev/null
  cp -f /etc/zindo/themes/*.json "$HOME/.claude/themes/" 2>/dev/null
  _zindo_theme="${ZINDO_CLAUDE_THEME:-$KESTOMAR_CLAUDE_THEME}"
  if [ -n "$_zindo_theme" ] && ! grep -q '"theme"' "$_zindo_settings" 2>/dev/null; then
    if jq --arg t "$_zindo_theme" '.theme = $t' "$_zindo_settings" >"$_zindo_settings.new" 2>/dev/null; then
      mv -f "$_zindo_settings.new" "$_zindo_settings"
    else
      rm -f "$_zindo_settings.new"
    fi
  fi
  if [ -d /mnt/zindo-legacy-home ] && [ ! -e "$HOME/.claude/projects/.zindo-transcripts-migrated" ]; then
    if [ -d /mnt/zindo-legacy-home/.claude/projects ]; then
      mkdir -p "$HOME/.claude/projects" 2>/dev/null
      cp -Rn /mnt/zindo-legacy-home/.claude/projects/. "$HOME/.claude/projects/" 2>/dev/null
    fi
    touch "$HOME/.claude/projects/.zindo-transcripts-migrated" 2>/dev/null
  fi
  unset _zindo_settings _zindo_theme
fi
unset _zindo_pane
_zindo_launch="${ZINDO_LAUNCH:-$KESTOMAR_LAUNCH}"
unset ZINDO_LAUNCH KESTOMAR_LAUNCH
if [ -n "$_zindo_launch" ]; then eval "$_zindo_launch"; fi
)SH";

// The agents' packages are pinned to exact versions: the tag of the image is a hash of this
// text, so a version change here is also what makes every machine rebuild. They are
// installed by the unprivileged user into a folder of their own that comes last on PATH:
// nothing they run while installing can touch the system's node or the files under
// /etc/zindo, which the egress proxy container runs.
constexpr const char* kDockerfileHead = R"DF(FROM node:22-bookworm-slim
RUN apt-get update \
 && apt-get install -y --no-install-recommends ca-certificates curl git jq less openssh-client procps python3 make g++ ripgrep unzip \
 && rm -rf /var/lib/apt/lists/*
RUN mkdir -p /opt/zindo-agents && chown node:node /opt/zindo-agents
USER node
RUN npm install -g --prefix /opt/zindo-agents @anthropic-ai/claude-code@2.1.353 @openai/codex@0.177.3 opencode-ai@1.19.5 @earendil-works/pi-coding-agent@1.10.0 \
 && npm cache clean --force
USER root
ENV PATH=$PATH:/opt/zindo-agents/bin
RUN git config --system safe.directory '*'
COPY claude-hook-settings.json /etc/zindo/claude-hook-settings.json
COPY egress-proxy.js /etc/zindo/egress-proxy.js
COPY themes /etc/zindo/themes
COPY <<'ZINDO_INIT_END' /etc/zindo/init.bash
)DF";

// The first line closes the here-document that the head opens, so it must start at column 0; the
// line feed at the end of kInitScript ensures that. The folders are created and given to node
// while the build still runs as root, before the switch of user. --init-file makes the interactive
// bash read the embedded script.
constexpr const char* kDockerfileTail = R"DF(ZINDO_INIT_END
RUN mkdir -p /home/node/.claude/projects /home/node/.zindo \
 && chown -R node:node /home/node/.claude /home/node/.zindo
USER node
WORKDIR /workspace
ENV ZINDO_CONTAINER=1 KESTOMAR_CONTAINER=1
CMD ["bash", "--init-file", "/etc/zindo/init.bash", "-i"]
)DF";

// The gatekeeper of a restricted workspace: the only way out of its internal network. It
// tunnels CONNECT requests to port 443 of allowed hosts, and only to public addresses, which
// it resolves itself and connects to by address so that a name cannot be re-pointed between
// the check and the connection. Everything else gets 403.
constexpr const char* kEgressProxy = R"JS('use strict';
// zindo egress proxy: CONNECT tunnels to port 443 of allow-listed hosts, nothing else.
const http = require('http');
const net = require('net');
const dns = require('dns');

function parseRules(text) {
  return String(text || '')
    .split(',')
    .map((r) => r.trim().toLowerCase())
    .filter((r) => r.length > 0)
    .map((r) => (r.startsWith('*.') ? r.slice(1) : r));
}

function matches(host, rules) {
  let h = String(host).toLowerCase();
  if (h.endsWith('.')) h = h.slice(0, -1);
  return rules.some((r) => h === r || (r.startsWith('.') && (h === r.slice(1) || h.endsWith(r))));
}

function ipv4Public(a) {
  const o = a.split('.').map(Number);
  if (o.length !== 4 || o.some((x) => !Number.isInteger(x) || x < 0 || x > 255)) return false;
  const [a0, a1, a2] = o;
  if (a0 === 0 || a0 === 10 || a0 === 127 || a0 >= 224) return false;
  if (a0 === 172 && a1 >= 16 && a1 <= 31) return false;
  if (a0 === 192 && (a1 === 168 || a1 === 0)) return false;
  if (a0 === 192 && a1 === 88 && a2 === 99) return false;
  if (a0 === 169 && a1 === 254) return false;
  if (a0 === 100 && a1 >= 64 && a1 <= 127) return false;
  if (a0 === 198 && (a1 === 18 || a1 === 19)) return false;
  if (a0 === 198 && a1 === 51 && a2 === 100) return false;
  if (a0 === 203 && a1 === 0 && a2 === 113) return false;
  return true;
}

// The eight 16-bit groups of an IPv6 address (a dotted IPv4 tail expanded), or null.
function ipv6Groups(a) {
  let text = a;
  const tail = text.match(/^(.*:)(\d+\.\d+\.\d+\.\d+)$/);
  if (tail) {
    const o = tail[2].split('.').map(Number);
    if (o.some((x) => x > 255)) return null;
    text = tail[1] + ((o[0] << 8) | o[1]).toString(16) + ':' + ((o[2] << 8) | o[3]).toString(16);
  }
  const halves = text.split('::');
  if (halves.length > 2) return null;
  const part = (s) => (s === '' ? [] : s.split(':'));
  const head = part(halves[0]);
  const rest = halves.length === 2 ? part(halves[1]) : [];
  const missing = 8 - head.length - rest.length;
  if (halves.length === 1 ? missing !== 0 : missing < 1) return null;
  const all = head.concat(new Array(halves.length === 2 ? missing : 0).fill('0'), rest);
  const groups = all.map((g) => (/^[0-9a-fA-F]{1,4}$/.test(g) ? parseInt(g, 16) : NaN));
  return groups.some(Number.isNaN) ? null : groups;
}

function isPublic(address, family) {
  if (typeof address !== 'string' || address.includes('%')) return false;
  if (net.isIP(address) !== family) return false;
  if (family === 4) return ipv4Public(address);
  const g = ipv6Groups(address);
  if (!g) return false;
  if (g.slice(0, 5).every((x) => x === 0) && g[5] === 0xffff) {
    return ipv4Public([g[6] >> 8, g[6] & 255, g[7] >> 8, g[7] & 255].join('.'));
  }
  if ((g[0] & 0xe000) !== 0x2000) return false;
  if (g[0] === 0x2001 && g[1] < 0x0200) return false;
  if (g[0] === 0x2001 && g[1] === 0x0db8) return false;
  if (g[0] === 0x2002) return false;
  if (g[0] === 0x3fff && g[1] < 0x1000) return false;
  return true;
}

function deny(socket, reason) {
  console.log('zindo-egress DENY ' + reason);
  socket.end('HTTP/1.1 403 Forbidden\r\n\r\n');
}

function onConnect(rules, req, client, head) {
  client.on('error', () => client.destroy());
  const target = String(req.url || '');
  const m = target.match(/^\[([^\]]+)\]:(\d+)$/) || target.match(/^([^:\[\]]+):(\d+)$/);
  if (!m) return deny(client, 'malformed ' + target);
  const host = m[1];
  const port = m[2];
  if (port !== '443') return deny(client, 'port ' + host + ':' + port);
  if (!matches(host, rules)) return deny(client, 'host ' + host);
  dns.lookup(host, { all: true, verbatim: true }, (err, addresses) => {
    if (err || !addresses || addresses.length === 0) return deny(client, 'dns ' + host);
    const chosen = addresses.find((a) => isPublic(a.address, a.family));
    if (!chosen) return deny(client, 'private-address ' + host);
    if (client.destroyed) return;
    const upstream = net.connect({ host: chosen.address, port: 443, family: chosen.family });
    upstream.on('connect', () => {
      client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      if (head && head.length > 0) upstream.write(head);
      upstream.pipe(client);
      client.pipe(upstream);
      console.log('zindo-egress ALLOW ' + host);
    });
    upstream.on('error', () => client.destroy());
    client.on('close', () => upstream.destroy());
  });
}

function main() {
  const port = parseInt(process.env.ZINDO_EGRESS_PORT || '', 10) || 3128;
  const rules = parseRules(process.env.ZINDO_EGRESS_ALLOW);
  process.on('uncaughtException', (e) => console.log('zindo-egress ERROR ' + (e && e.message)));
  // A flood of connections must not starve the proxy: at most this many are open at once,
  // and a connection that never completes its request is dropped.
  const cap = parseInt(process.env.ZINDO_EGRESS_MAX_CONNECTIONS || '', 10) || 256;
  const server = http.createServer({ headersTimeout: 10000, requestTimeout: 15000, connectionsCheckingInterval: 1000 }, (req, res) => {
    console.log('zindo-egress DENY plain-http ' + req.url);
    res.writeHead(403, { 'Content-Type': 'text/plain' });
    res.end('zindo secure mode: only HTTPS to allowlisted hosts is proxied\n');
  });
  server.on('connect', (req, socket, head) => onConnect(rules, req, socket, head));
  server.maxConnections = cap;
  server.on('clientError', (err, socket) => socket.destroy());
  server.listen(port, '0.0.0.0', () => {
    console.log('zindo-egress listening, allow=' + rules.join(' '));
  });
}

if (require.main === module) {
  main();
} else {
  module.exports = { parseRules, matches, isPublic };
}
)JS";

// Tells apart temporary names made by threads of this process at the same clock reading.
std::atomic<unsigned> g_temp_counter{0};

// Takes the number as an argument, so the caller reads errno right after the failing call.
std::unexpected<core::Error> os_error(int err) {
  return core::fail(std::strerror(err));
}

}  // namespace

// The script fills a missing or empty settings file by copying, and otherwise merges the managed
// hooks only if the marker text is absent. Each jq result goes to a .new file that replaces the
// settings only on success, so a failed merge leaves them as they were. The launch variables are
// unset before the line is evaluated, so that programs it starts, including another bash with this
// script, do not inherit and run it again.
const std::string& init_script() {
  static const std::string text = kInitScript;
  return text;
}

const std::string& dockerfile() {
  // The order is fixed: the head ends by opening a here-document, the script is its body and the
  // tail closes it. The delimiter is quoted there, so the script's $ expressions reach the image
  // unexpanded. A line in the script equal to the delimiter would end it early.
  static const std::string text = std::string(kDockerfileHead) + kInitScript + kDockerfileTail;
  return text;
}

const std::string& egress_proxy_script() {
  static const std::string text = kEgressProxy;
  return text;
}

std::string claude_hook_command(std::string_view event) {
  return managed_hook_command("claude", event);
}

// Builds one shell line that appends a JSON record to ~/.zindo/hooks.jsonl, for example
// {"time":1700000000,"agent":"claude","event":"Stop","pane_id":"p1"}. Agent and event are inserted
// unescaped inside a single-quoted sh -c program and a JSON string, so they must be plain words
// without quotes, backslashes or $.
std::string managed_hook_command(std::string_view agent, std::string_view event) {
  std::string prefix, suffix;
  // This event alone reads the hook's JSON from standard input. Line feeds are removed so that sed
  // sees one line, and the value of "message" is taken up to its first double quote. Backslashes
  // are then deleted, since one left at the end would escape the closing quote of the record: from
  // Say \"hi\" the text Say is kept.
  if (event == "Notification") {
    prefix =
        R"(_m=$(cat | tr -d "\n" | sed -n "s/.*\"message\"[[:space:]]*:[[:space:]]*\"\([^\"]*\)\".*/\1/p" | tr -d "\\\\"); )";
    // Starts with its own comma, so the record stays valid JSON for events that leave the suffix
    // empty.
    suffix = R"(,\"message\":\"$_m\")";
  }
  // Without a pane id the inner program exits before writing a record. The final true gives the
  // hook status 0 even when the append fails. The trailing shell comment is the marker that the
  // start-up script searches for to see whether the hooks are already installed, so the two texts
  // must stay equal.
  return std::string(
             R"(sh -c '_p="${ZINDO_PANE_ID:-$KESTOMAR_PANE_ID}"; [ -n "$_p" ] || exit 0; )") +
         prefix + R"(printf "%s\n" "{\"time\":$(date +%s),\"agent\":\")" + std::string(agent) +
         R"(\",\"event\":\")" + std::string(event) + R"(\",\"pane_id\":\"$_p\")" + suffix +
         R"(}"' >> ~/.zindo/hooks.jsonl; true # zindo-managed-hook)";
}

std::string claude_hook_settings() {
  core::Json hooks = core::Json::object();
  // The start-up script's merge replaces a user's entries for these four events and keeps those
  // for other events.
  for (const char* event : {"SessionStart", "UserPromptSubmit", "Stop", "Notification"}) {
    core::Json entry = {{"command", claude_hook_command(event)}, {"type", "command"}};
    // Gives the shape {"Stop":[{"hooks":[{"command":...,"type":"command"}]}]}. The arrays are
    // spelled out because the JSON library may read a nested brace list as an object.
    hooks[event] = core::Json::array({core::Json{{"hooks", core::Json::array({entry})}}});
  }
  // The indented text is hashed into the image tag as it stands, so even a change of the
  // indentation gives a new tag.
  return core::Json{{"hooks", hooks}}.dump(2);
}

// Not a hash but the names and full texts of the themes joined together; image_tag_of does the
// hashing. The order of theme_files() counts, so reordering the themes changes the tag.
std::string fingerprint() {
  std::string out;
  for (const auto& f : themes::theme_files()) out += f.name + "\n" + f.text + "\n";
  return out;
}

std::string image_tag() {
  return image_tag_of(dockerfile(), claude_hook_settings(), fingerprint(), egress_proxy_script());
}

// Depends on its arguments alone, so equal texts give the same tag on each machine.
std::string image_tag_of(std::string_view dockerfile, std::string_view hook_settings,
                         std::string_view fingerprint, std::string_view proxy_script) {
  std::string input =
      fmt::format("{}\n{}\n{}\n{}", dockerfile, hook_settings, fingerprint, proxy_script);
  // Keeps the low 32 bits of the 64-bit hash. The format pads to eight digits, so a value of
  // 0x1a2b gives "zindo-sandbox:00001a2b".
  auto low = static_cast<uint32_t>(core::fnv1a64(input) & 0xffffffffu);
  return fmt::format("zindo-sandbox:{:08x}", low);
}

core::Result<void> write_if_changed(const fs::path& path, std::string_view text) {
  {
    // With O_NOFOLLOW a symlink at this path fails to open and counts as different; the rename
    // below then replaces the link itself and leaves its target alone.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      std::string have;
      char buf[8192];
      ssize_t n;
      // Stops once more bytes are read than the text has, so a large foreign file is not loaded
      // whole. At equal length one more read is made, which shows whether the file really ends
      // there. A read error also ends the loop, and a partial content then leads to a rewrite.
      while (have.size() <= text.size() && (n = ::read(fd, buf, sizeof buf)) > 0)
        have.append(buf, static_cast<std::size_t>(n));
      ::close(fd);
      // Returning here leaves the file's time and mode untouched.
      if (have == text) return {};
    }
  }
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  // Placed in the target's own folder, because rename() works only within one file system. Process
  // id, clock and counter make the name unique, as in ".Dockerfile.4321-1700000000000000000-0".
  fs::path tmp = path.parent_path() / fmt::format(".{}.{}-{}-{}", path.filename().string(),
                                                  ::getpid(), nanos, g_temp_counter.fetch_add(1));
  // O_EXCL fails if the name exists, even as a symlink, so no other file is ever opened and
  // overwritten.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return os_error(errno);
  // Sets fd to -1 as soon as the descriptor is given up, which tells the code after it whether a
  // close is still due.
  auto finish = [&]() -> core::Result<void> {
    std::string_view rest = text;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error(errno);
      }
      // write() may take fewer bytes than asked, so only the part it accepted is dropped and the
      // loop goes on with the rest.
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // The umask may have narrowed the mode; the image must be able to read the file.
    if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) return os_error(errno);
    // close() can report a late write error, so it is checked before the rename. The descriptor
    // counts as gone even then; closing it again could hit one that another thread has just
    // opened.
    if (::close(fd) != 0) {
      fd = -1;
      return os_error(errno);
    }
    fd = -1;
    // Comes after the sync, so that a crash does not leave the final name on a file whose content
    // never reached the disk. Readers see either the old file or the complete new one.
    if (::rename(tmp.c_str(), path.c_str()) != 0) return os_error(errno);
    return {};
  };
  auto result = finish();
  if (fd >= 0) ::close(fd);
  // The error is already stored in result, so this call cannot change it. A failure leaves the old
  // target in place and no temporary file behind.
  if (!result) ::unlink(tmp.c_str());
  return result;
}

// Can be called before each build: files that already match are skipped, so repeated calls write
// nothing for them.
core::Result<fs::path> write_build_context(const std::optional<fs::path>& data_dir) {
  if (!data_dir) return core::fail("shared data dir not set");
  fs::path dir = *data_dir / "sandbox";
  std::error_code ec;
  // An existing folder is not an error, and the error_code form reports failures without throwing.
  fs::create_directories(dir, ec);
  if (ec) return core::fail(ec.message());
  ZTRY(write_if_changed(dir / "Dockerfile", dockerfile()));
  // This name and egress-proxy.js must equal the sources of the Dockerfile's COPY lines, or the
  // build fails. The start-up script needs no file here, since the Dockerfile carries it.
  ZTRY(write_if_changed(dir / "claude-hook-settings.json", claude_hook_settings()));
  ZTRY(write_if_changed(dir / "egress-proxy.js", egress_proxy_script()));
  // The Dockerfile copies a folder named themes from this directory.
  ZTRY(themes::write_into_build_context(dir));
  return dir;
}

}  // namespace zindo::pty::image
