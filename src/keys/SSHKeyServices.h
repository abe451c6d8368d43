#pragma once

namespace kestrow {

class SSHKeyManager;

// Offers the key store to the connections area: the key look-up that
// connection resolution uses and the private-key check of the pasted-block
// parser. The manager must outlive the process's use of them (the shared
// one does). The application calls this once at start.
void installSSHKeyServices(SSHKeyManager &manager);

} // namespace kestrow
