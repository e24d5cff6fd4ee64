// cpp-httplib lives in this file alone: its header is heavy.
#include "host_console/metadata_standin.h"

#include <httplib.h>

#include <atomic>
#include <thread>

namespace hostconsole {

// Impl keeps the HTTP library's types out of the header; the thread runs the server's accept loop
// for as long as the object lives.
struct MetadataStandIn::Impl {
  httplib::Server server;
  std::thread thread;
  // Atomic because the handler increments it on the server's threads while requests() may read it
  // from another.
  std::atomic<int> requests{0};
};

MetadataStandIn::MetadataStandIn(std::string instanceType) : impl_(std::make_unique<Impl>()) {
  // The agent asks for GET /tav-metadata/latest/instance-type?alt=json with
  // the header Metadata-Flavor: TAV; the answer is a JSON string.
  impl_->server.Get("/tav-metadata/latest/instance-type",
                    [this, type = std::move(instanceType)](const httplib::Request& req, httplib::Response& res) {
                      // Counted before the header check, so a request refused with 400 counts as
                      // well.
                      ++impl_->requests;
                      if (req.get_header_value("Metadata-Flavor") != "TAV") {
                        res.status = 400;
                        res.set_content("missing header Metadata-Flavor: TAV\n", "text/plain");
                        return;
                      }
                      std::string body = "\"";
                      // Quotes and backslashes each get a backslash in front, so the type a"b is
                      // sent as "a\"b".
                      for (char c : type) {
                        if (c == '"' || c == '\\') body += '\\';
                        body += c;
                      }
                      body += '"';
                      if (req.get_param_value("alt") != "json") body = type;
                      res.set_content(body, "application/json");
                    });
  // Binding happens on the caller's thread, so the port is known when the constructor returns.
  port_ = impl_->server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    port_ = 0;
    return;
  }
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
}

MetadataStandIn::~MetadataStandIn() {
  impl_->server.stop();
  // After a failed bind no thread was started, and joining an empty thread object would throw.
  if (impl_->thread.joinable()) impl_->thread.join();
}

int MetadataStandIn::requests() const { return impl_->requests; }

}  // namespace hostconsole
