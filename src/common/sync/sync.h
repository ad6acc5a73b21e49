// The concurrency vocabulary of both programs: Signal, WaitGroup, Chan<T> and Select.
//
// Tasks themselves are started through safefunc (Go, GoWaitGroup, GoWaitGroupRetry), never as bare
// threads.
#pragma once

#include "common/sync/chan.h"
#include "common/sync/select.h"
#include "common/sync/signal.h"
#include "common/sync/waitgroup.h"
