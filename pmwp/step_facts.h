// What a step on the way to the profile is, read through a descriptor of
// it: the facts the trust rules judge.
#pragma once

#include "pmwp/trust.h"

// Reads what fd is: one statx, and the access ACL only when the group bits
// could let someone else in (write to a folder; read or write to a file).
// A field the system did not fill in is a doubt: false, with errno set.
bool ReadStepFacts(int fd, StepFacts& facts);
