// The S3 back end speaks through the program's one HTTP client; its handles
// are pooled, so parallel workers keep their connections alive between
// requests.
#pragma once

#include <chrono>

#include "common/http_client.h"

namespace tavro::blob::s3 {

using HttpRequest = velmora::http::Request;
using HttpResponse = velmora::http::Reply;
using HttpClient = velmora::http::Client;

// The system's proxy rules apply. A connection must open within 30 s and a
// transfer that moves nothing for 60 s is abandoned, so a dead peer never
// holds a worker for long.
struct HttpOptions : velmora::http::Options {
  HttpOptions() {
    connect_timeout = std::chrono::seconds(30);
    stall_timeout = std::chrono::seconds(60);
  }
};

}  // namespace tavro::blob::s3
