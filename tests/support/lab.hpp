#pragma once
// A TLS lab for tests and benches: a test CA and certificates made in-process, and nginx run in
// a temp dir as a child process (no daemon, one process) on loopback ports, ended by PID.
//
// nginx serves on four ports: `h2` (TLS, HTTP/2 offered by ALPN, HTTP/1.1 otherwise), `h1`
// (TLS, HTTP/1.1 only), both with a certificate for the lab names, `h2few` (as `h2`, but TLS 1.2
// only, at most 4 concurrent streams per connection, /files/ and /upload/ only) and `bad` (TLS,
// certificate for "lab.internal" only). Locations:
//   /echo          the request as nginx saw it, one "key=value" line each (see Lab::echoFields)
//   /hello         a short text
//   /files/NAME    static files from www/files (text/plain gzipped on request, trailer
//                  X-Check: ok); big.bin once makeBigFile() was called, others made by
//                  makePatternFile()
//   /upload/NAME   WebDAV PUT into www/upload
//   /backend/...   proxied (HTTP/1.1, unbuffered, upgrades passed on) to 127.0.0.1:backendPort,
//                  where a test may run a Backend (see support/backend.hpp)
#include "support/pki.hpp"
#include "support/process.hpp"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kwtest {

// The names the lab's certificate is valid for.
inline const std::vector<std::string> labNames = {"app.example.com", "dev.example.com",
                                                  "h1.example.com", "up.example.com"};

// The deterministic bytes of the large test files: byte i of the stream.
struct PatternBytes {
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    std::uint64_t word = 0;
    int left = 0; // bytes of `word` not handed out yet
    void step() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
    }
    void fill(char* p, std::size_t n) {
        std::size_t i = 0;
        for (; i < n && left > 0; ++i, --left) {
            p[i] = static_cast<char>(word & 0xff);
            word >>= 8;
        }
        for (; n - i >= 8; i += 8) {
            step();
            std::memcpy(p + i, &state, 8); // little-endian: the same bytes as below
        }
        for (; i < n; ++i) {
            if (left == 0) {
                step();
                word = state;
                left = 8;
            }
            p[i] = static_cast<char>(word & 0xff);
            word >>= 8;
            --left;
        }
    }
};

// FNV-1a over a stream of pieces.
struct Fnv {
    std::uint64_t h = 0xcbf29ce484222325ull;
    std::uint64_t bytes = 0;
    void add(const char* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            h ^= static_cast<unsigned char>(p[i]);
            h *= 0x100000001b3ull;
        }
        bytes += n;
    }
};

inline Fnv patternHash(std::uint64_t size) {
    static std::map<std::uint64_t, Fnv> known;
    if (auto it = known.find(size); it != known.end())
        return it->second;
    PatternBytes gen;
    Fnv f;
    std::vector<char> buf(1 << 16);
    for (std::uint64_t left = size; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
        gen.fill(buf.data(), n);
        f.add(buf.data(), n);
        left -= n;
    }
    known[size] = f;
    return f;
}

// The hash of a file's bytes, read piece by piece.
inline Fnv fileHash(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    Fnv h;
    std::vector<char> buf(1 << 16);
    while (f) {
        f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        h.add(buf.data(), static_cast<std::size_t>(f.gcount()));
    }
    return h;
}

class Lab {
public:
    static constexpr std::uint64_t bigSize = 48ull << 20; // www/files/big.bin

    // Makes the PKI and the files and starts nginx. Throws when something cannot be set up.
    Lab() : dir(makeTempDir()) {
        backendPort = backend_.port();
        makePki();
        makeFiles();
        // nginx cannot listen on port 0 and report its ports: it starts on ports that were free
        // a moment ago, and again on others when a program took one of them meanwhile.
        for (int attempt = 1;; ++attempt) {
            h2 = freePort();
            h1 = freePort();
            bad = freePort();
            h2few = freePort();
            writeText(dir + "/nginx.conf", config());
            std::filesystem::remove(dir + "/error.log");
            nginx_ = std::make_unique<Process>(
                "/usr/sbin/nginx",
                std::vector<std::string>{"-p", dir, "-c", dir + "/nginx.conf", "-e",
                                         dir + "/error.log"},
                std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
            // nginx writes its pid file once all its ports listen, and ends when one is taken.
            for (int i = 0; i < 1000 && nginx_->running() && !havePidFile(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (havePidFile())
                return;
            const std::string why = nginx_->output() + readText(dir + "/error.log");
            if (attempt == portTries || why.find("Address already in use") == std::string::npos)
                throw std::runtime_error("nginx did not start: " + why);
        }
    }
    ~Lab() {
        nginx_.reset(); // ends nginx by its PID
        removeTree(dir);
    }
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;

    std::string caFile() const { return dir + "/ca.crt"; }
    std::string address(int port) const { return "127.0.0.1:" + std::to_string(port); }
    std::string uploadPath(const std::string& name) const { return dir + "/www/upload/" + name; }

    // The "key=value" lines of an /echo answer.
    static std::map<std::string, std::string> echoFields(const std::string& body) {
        std::map<std::string, std::string> out;
        std::istringstream in(body);
        std::string line;
        while (std::getline(in, line)) {
            const auto eq = line.find('=');
            if (eq != std::string::npos)
                out[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return out;
    }

    int pid() const { return nginx_->pid(); }
    // The listening socket of backendPort, held from the start; a Backend serves it.
    int backendListener() const { return backend_.fd(); }

    std::string dir;
    int h2 = 0, h1 = 0, bad = 0, h2few = 0;
    int backendPort = 0;
    std::string smallText; // www/files/small.txt

private:
    // The CA and the two server certificates.
    void makePki() {
        const std::string d = dir + "/";
        std::string labSan;
        for (std::size_t i = 0; i < labNames.size(); ++i)
            labSan += (i ? ",DNS:" : "DNS:") + labNames[i];
        const TestCa ca("kw test CA");
        if (!ca.own.write(d + "ca.crt", d + "ca.key") ||
            !ca.issue("lab", labSan).write(d + "lab.crt", d + "lab.key") ||
            !ca.issue("other", "DNS:lab.internal,IP:127.0.0.1")
                 .write(d + "other.crt", d + "other.key"))
            throw std::runtime_error("cannot write the test certificates");
    }

    void makeFiles() {
        for (const char* sub : {"/www/files", "/www/upload", "/tmp"})
            std::filesystem::create_directories(dir + sub);
        for (int i = 0; i < 300; ++i)
            smallText +=
                "line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog\n";
        writeText(dir + "/www/files/small.txt", smallText);
    }

public:
    // Writes www/files/big.bin (bigSize pattern bytes) the first time it is asked for.
    void makeBigFile() {
        if (bigMade_)
            return;
        makePatternFile("big.bin", bigSize);
        bigMade_ = true;
    }

    // Writes www/files/NAME: `size` pattern bytes (kwtest::patternHash(size) is their hash).
    void makePatternFile(const std::string& name, std::uint64_t size) {
        std::ofstream f(dir + "/www/files/" + name, std::ios::binary);
        PatternBytes gen;
        std::vector<char> buf(1 << 16);
        for (std::uint64_t left = size; left > 0;) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
            gen.fill(buf.data(), n);
            f.write(buf.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
    }

private:
    bool havePidFile() const { return std::filesystem::exists(dir + "/nginx.pid"); }

    bool bigMade_ = false;

    std::string config() const {
        const std::string d = dir;
        const std::string echo = "host=$http_host\\n"
                                 "sni=$ssl_server_name\\n"
                                 "proto=$server_protocol\\n"
                                 "method=$request_method\\n"
                                 "uri=$request_uri\\n"
                                 "xff=$http_x_forwarded_for\\n"
                                 "xfp=$http_x_forwarded_proto\\n"
                                 "xfh=$http_x_forwarded_host\\n"
                                 "forwarded=$http_forwarded\\n"
                                 "viewer=$http_x_kw_viewer\\n"
                                 "cookie=$http_cookie\\n"
                                 "ua=$http_user_agent\\n"
                                 "ae=$http_accept_encoding\\n"
                                 "te=$http_te\\n"
                                 "hop=$http_x_hop\\n"
                                 "keep=$http_x_keep\\n"
                                 "conn=$connection\\n"
                                 "requests=$connection_requests\\n";
        std::ostringstream c;
        c << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
          << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log warn;\n"
          << "events { worker_connections 4096; }\n"
          << "http {\n"
          << "  access_log off;\n"
          << "  types { text/plain txt; application/octet-stream bin; }\n"
          << "  client_body_temp_path " << d << "/tmp/body;\n"
          << "  proxy_temp_path " << d << "/tmp/proxy;\n"
          << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n"
          << "  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
          << "  scgi_temp_path " << d << "/tmp/scgi;\n"
          << "  map $http_upgrade $connection_upgrade { default upgrade; '' close; }\n"
          << "  server {\n"
          << "    listen 127.0.0.1:" << h2 << " ssl http2;\n"
          << "    listen 127.0.0.1:" << h1 << " ssl;\n"
          << "    server_name _;\n"
          << "    ssl_certificate " << d << "/lab.crt;\n"
          << "    ssl_certificate_key " << d << "/lab.key;\n"
          << "    keepalive_requests 1000000;\n"
          << "    http2_max_requests 1000000;\n"
          << "    client_max_body_size 0;\n"
          << "    location = /echo { default_type text/plain; return 200 \"" << echo << "\"; }\n"
          << "    location = /hello { default_type text/plain;"
          << " return 200 \"hello from the lab\\n\"; }\n"
          << "    location /files/ { root " << d << "/www; gzip on; gzip_types text/plain;"
          << " gzip_min_length 0; gzip_http_version 1.0; add_trailer X-Check ok; }\n"
          << "    location /upload/ { root " << d << "/www; dav_methods PUT;"
          << " create_full_put_path on; }\n"
          << "    location /backend/ { proxy_pass http://127.0.0.1:" << backendPort << ";"
          << " proxy_http_version 1.1; proxy_buffering off; proxy_request_buffering off;"
          << " proxy_set_header Upgrade $http_upgrade;"
          << " proxy_set_header Connection $connection_upgrade; proxy_read_timeout 120s; }\n"
          << "  }\n"
          << "  server {\n"
          << "    listen 127.0.0.1:" << h2few << " ssl http2;\n"
          << "    ssl_certificate " << d << "/lab.crt;\n"
          << "    ssl_certificate_key " << d << "/lab.key;\n"
          << "    ssl_protocols TLSv1.2;\n"
          << "    http2_max_concurrent_streams 4;\n"
          << "    client_max_body_size 0;\n"
          << "    location /files/ { root " << d << "/www; }\n"
          << "    location /upload/ { root " << d << "/www; dav_methods PUT;"
          << " create_full_put_path on; }\n"
          << "  }\n"
          << "  server {\n"
          << "    listen 127.0.0.1:" << bad << " ssl;\n"
          << "    ssl_certificate " << d << "/other.crt;\n"
          << "    ssl_certificate_key " << d << "/other.key;\n"
          << "    location / { return 200 \"wrong lab\"; }\n"
          << "  }\n"
          << "}\n";
        return c.str();
    }

    HeldPort backend_{true};
    std::unique_ptr<Process> nginx_;
};

} // namespace kwtest
