/*
 * Builds the configuration of an nginx reverse proxy to one local port and starts it through
 * start_nginx, which picks the listening port and returns once it accepts connections. The Bodies
 * and Clients choices each add directives to the text or leave them out.
 */
#include "kit/front_proxy.h"

#include "kit/local_server.h"

namespace tovrane::testkit {

FrontProxy::FrontProxy(int upstream_port, Bodies bodies, Clients clients) {
  process_ = start_nginx("front proxy (nginx)", dir_, port_, [&](int port) {
    // Keeping upstream connections alive needs keepalive, HTTP/1.1 and the emptied Connection
    // header together. With Clients::named, nginx replaces the loopback address by the one in
    // kClientHeader, and that is what $proxy_add_x_forwarded_for then appends.
    return "  upstream app {\n    server 127.0.0.1:" + std::to_string(upstream_port) +
           ";\n    keepalive 16;\n  }\n"
           "  client_max_body_size 0;\n"
           "  server {\n"
           "    listen 127.0.0.1:" +
           std::to_string(port) + ";\n" +
           (clients == Clients::named
                ? std::string("    set_real_ip_from 127.0.0.0/8;\n    real_ip_header ") + kClientHeader + ";\n"
                : std::string()) +
           "    location / {\n"
           "      proxy_pass http://app;\n"
           "      proxy_http_version 1.1;\n"
           "      proxy_set_header Connection \"\";\n"
           "      proxy_set_header Host $host;\n"
           "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
           "      proxy_set_header X-Forwarded-Proto $scheme;\n" +
           (bodies == Bodies::streamed ? "      proxy_request_buffering off;\n" : "") +
           "    }\n"
           "  }\n";
  });
}

std::string FrontProxy::errors() const { return process_->err(); }

}  // namespace tovrane::testkit
