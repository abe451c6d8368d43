// Agent forwarding of a session against the real test host.
