// libcrypto's platform seeding hooks, which its UEFI configuration leaves to the environment.
//
// There is no entropy source here: every request for seed material gets
// nothing, so a random generator fails to instantiate and anything needing
// randomness fails instead of running on predictable bytes. Verification
// needs no randomness.
#include <stddef.h>

extern "C" {

struct rand_pool_st;

int ossl_rand_pool_init(void) { return 1; }

void ossl_rand_pool_cleanup(void) {}

void ossl_rand_pool_keep_random_devices_open(int Keep) {}

size_t ossl_pool_acquire_entropy(struct rand_pool_st *Pool) { return 0; }

int ossl_pool_add_nonce_data(struct rand_pool_st *Pool) { return 0; }

}  // extern "C"
