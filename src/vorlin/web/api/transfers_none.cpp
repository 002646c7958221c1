// The build without the page's transfers (no libzip): no routes, nothing to clear.
#include "vorlin/web/api/transfers.hpp"

namespace vorlin::web {

void AddTransferRoutes(Router&, task::TaskManager&, const std::string&) {}

void RemoveTransferLeftovers(const std::string&, const task::BackupStore&) {}

}  // namespace vorlin::web
