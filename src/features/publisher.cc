// Kept in its own file so that code using only the ApiClient seam does not link the API client.
#include "features/features.h"

namespace zr::features {
namespace {

class ClientPublisher : public ApiClient {
 public:
  explicit ClientPublisher(std::shared_ptr<api_client::Client> c) : c_(std::move(c)) {}
  api_client::ApiResult PublishFeatures(
      uint64_t host_id, std::string_view agent,
      const std::vector<api_client::AgentFeature>& features) override {
    return c_->Agents.PublishFeatures(host_id, agent, features);
  }

 private:
  std::shared_ptr<api_client::Client> c_;
};

}  // namespace

std::shared_ptr<ApiClient> PublisherFor(std::shared_ptr<api_client::Client> client) {
  return std::make_shared<ClientPublisher>(std::move(client));
}

}  // namespace zr::features
