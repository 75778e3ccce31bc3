// Server link: thread, queues, batching, reset and shutdown.
#include "server/HTTPSClient.h"
