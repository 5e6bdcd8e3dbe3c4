#include "veltd/Collaborators.h"

namespace velt {

// The destructors are the interfaces' key functions: their vtables are emitted here once.
PfTable::~PfTable() = default;
PfManager::~PfManager() = default;
ProxyManager::~ProxyManager() = default;
PluginServerDelegate::~PluginServerDelegate() = default;
PluginServer::~PluginServer() = default;
PrivilegedDiagnostics::~PrivilegedDiagnostics() = default;
AnchorService::~AnchorService() = default;

}  // namespace velt
