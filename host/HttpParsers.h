// Beast parsers that fill the host's own heads: a client's request and an
// upstream's response, with body bytes going wherever the caller points.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "HttpHead.h"

namespace deckferry {

// The view refers to the same bytes as s and is only valid as long as they are.
inline std::string_view ToStd(boost::beast::string_view s) {
  return std::string_view(s.data(), s.size());
}

// Parses a client request into a RequestHead; body bytes go to `body`.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // Filled in place and never reset here: header lines are only ever appended.
  RequestHead head;
  boost::beast::http::verb verb = boost::beast::http::verb::unknown;
  // Null drops body bytes while still consuming them; a target string must outlive the parse.
  std::string* body = nullptr;

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;
  // Beast gives verb::unknown for methods it does not know, so head.method keeps the text for
  // forwarding.
  void on_request_impl(boost::beast::http::verb method, string_view methodText, string_view target,
                       int version, error_code&) override {
    verb = method;
    head.method.assign(methodText.data(), methodText.size());
    head.target.assign(target.data(), target.size());
    head.version = version;
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  // Each line is added separately in arrival order, so repeated names stay distinct for Combined
  // and HasToken.
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code&) override {
    head.headers.Add(ToStd(name), ToStd(value));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  // Returning the full size tells Beast every byte was consumed.
  std::size_t on_body_impl(string_view data, error_code&) override {
    if (body != nullptr) body->append(data.data(), data.size());
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  // Only the chunk payload reaches body; size lines and extensions are already stripped, so body
  // holds the decoded bytes.
  std::size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code&) override {
    if (body != nullptr) body->append(data.data(), data.size());
    return data.size();
  }
  void on_finish_impl(error_code&) override {}
};

// Parses an upstream response into a ResponseHead; decoded body bytes go to
// `body`. headerJustDone is raised when the head is complete.
class ResponseParser final : public boost::beast::http::basic_parser<false> {
 public:
  ResponseHead head;
  std::string* body = nullptr;
  // Raised by on_header_impl and never lowered here; the caller must clear it after acting on the
  // head.
  bool headerJustDone = false;

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;
  void on_request_impl(boost::beast::http::verb, string_view, string_view, int, error_code&) override {}
  void on_response_impl(int code, string_view reason, int version, error_code&) override {
    head.status = code;
    head.reason.assign(reason.data(), reason.size());
    head.version = version;
  }
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code&) override {
    head.headers.Add(ToStd(name), ToStd(value));
  }
  void on_header_impl(error_code&) override { headerJustDone = true; }
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  std::size_t on_body_impl(string_view data, error_code&) override {
    if (body != nullptr) body->append(data.data(), data.size());
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code&) override {
    if (body != nullptr) body->append(data.data(), data.size());
    return data.size();
  }
  void on_finish_impl(error_code&) override {}
};

}  // namespace deckferry
