/*
 * Sends one POST through a curl multi handle driven by hand, so that the stop callback gets a turn
 * between waits instead of being shut out until the transfer ends. The handles and the header list
 * sit in unique_ptrs, so a throw at any stage releases them. The reply body is dropped: the caller
 * gets the status code or a std::runtime_error.
 */
#include "ovtessal/core/background_post.h"

#include <curl/curl.h>

#include <memory>
#include <stdexcept>

namespace ovtessal {
namespace {

struct EasyDeleter {
  void operator()(CURL *easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM *multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
  void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};

size_t discard(char *, size_t size, size_t count, void *) {
  return size * count;
}

} // namespace

long background_post(const PostRequest &request, const std::function<bool()> &stop) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi)
    throw std::runtime_error("cannot create an HTTP transfer");
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const QByteArray &header : request.headers)
    headers.reset(curl_slist_append(headers.release(), header.constData()));
  const QByteArray url = request.url.toUtf8();
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.constData());
  curl_easy_setopt(easy.get(), CURLOPT_POST, 1L);
  // curl keeps this pointer without copying the bytes, so request.body must stay unchanged until
  // the transfer ends. The explicit size lets the body contain zero bytes.
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, request.body.constData());
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, long(request.timeout_ms));
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &discard);
  curl_multi_add_handle(multi.get(), easy.get());

  int running = 1;
  while (running) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK)
      break;
    // Tested before the wait, so a finished transfer does not sit through another poll.
    if (!running)
      break;
    if (stop && stop()) {
      curl_multi_remove_handle(multi.get(), easy.get());
      throw std::runtime_error("request stopped");
    }
    curl_multi_poll(multi.get(), nullptr, 0, 50, nullptr);
  }
  // Stays a failure if the loop broke off on a multi error and no completion message was queued.
  CURLcode result = CURLE_FAILED_INIT;
  int left = 0;
  while (CURLMsg *message = curl_multi_info_read(multi.get(), &left))
    if (message->msg == CURLMSG_DONE)
      result = message->data.result;
  curl_multi_remove_handle(multi.get(), easy.get());
  // Only transport errors throw; an HTTP answer such as 500 is returned as a status.
  if (result != CURLE_OK)
    throw std::runtime_error(curl_easy_strerror(result));
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

} // namespace ovtessal
