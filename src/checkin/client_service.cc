// Kept in its own file so that code using only the Service seam does not link the API client.
#include "checkin/checkin.h"

namespace zr::checkin {
namespace {

class ClientServiceImpl : public Service {
 public:
  explicit ClientServiceImpl(std::shared_ptr<api_client::Client> c) : c_(std::move(c)) {}
  api_client::ApiResult CheckIn(uint64_t host_id, std::string_view agent,
                                const api_client::AgentStatus& status) override {
    return c_->Agents.CheckIn(host_id, agent, status);
  }
  api_client::ApiResult CreateEvent(api_client::Event& event) override {
    return c_->Events.Create(event);
  }

 private:
  std::shared_ptr<api_client::Client> c_;
};

}  // namespace

std::shared_ptr<Service> ClientService(std::shared_ptr<api_client::Client> client) {
  return std::make_shared<ClientServiceImpl>(std::move(client));
}

}  // namespace zr::checkin
