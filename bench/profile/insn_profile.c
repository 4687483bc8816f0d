// A QEMU TCG plugin for bench/qemu_profile.py: counts the guest instructions executed per
// translated block and writes "address instructions executions" lines at exit (out=FILE);
// disas=FILE also lists every translated instruction. The few plugin API declarations it needs
// are QEMU's exported functions (QEMU 7.2, plugin API version 1).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <stdbool.h>

typedef uint64_t qemu_plugin_id_t;
struct qemu_plugin_tb;
typedef struct qemu_info_t qemu_info_t;
enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS, QEMU_PLUGIN_CB_R_REGS, QEMU_PLUGIN_CB_RW_REGS };
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb *tb);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void *userdata);
void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb *tb, enum qemu_plugin_op op, void *ptr, uint64_t imm);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
struct qemu_plugin_insn;
struct qemu_plugin_insn *qemu_plugin_tb_get_insn(const struct qemu_plugin_tb *tb, size_t idx);
char *qemu_plugin_insn_disas(const struct qemu_plugin_insn *insn);
uint64_t qemu_plugin_insn_vaddr(const struct qemu_plugin_insn *insn);
uint64_t qemu_plugin_tb_vaddr(const struct qemu_plugin_tb *tb);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void *userdata);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

// One counter per translated block (a block translated twice gets two; merged at the end).
struct block { uint64_t pc; uint64_t insns; uint64_t execs; };
static struct block *blocks;
static size_t nblocks, capblocks;
static const char *outpath = "pcprof.txt";
static FILE *disas;  // with disas=FILE: every translated instruction, "address text"

static void tb_trans(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
  if (nblocks == capblocks) {
    // Never moved: the inline counters point into the array, so it is allocated once, large.
    return;
  }
  struct block *b = &blocks[nblocks++];
  b->pc = qemu_plugin_tb_vaddr(tb);
  b->insns = qemu_plugin_tb_n_insns(tb);
  b->execs = 0;
  for (size_t i = 0; disas != NULL && i < b->insns; i++) {
    struct qemu_plugin_insn *insn = qemu_plugin_tb_get_insn(tb, i);
    char *text = qemu_plugin_insn_disas(insn);
    fprintf(disas, "%llx %s\n", (unsigned long long)qemu_plugin_insn_vaddr(insn), text != NULL ? text : "?");
    free(text);
  }
  qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &b->execs, 1);
}

static void at_exit(qemu_plugin_id_t id, void *p) {
  FILE *f = fopen(outpath, "w");
  if (!f) return;
  for (size_t i = 0; i < nblocks; i++) {
    if (blocks[i].execs) fprintf(f, "%llx %llu %llu\n", (unsigned long long)blocks[i].pc,
                                 (unsigned long long)blocks[i].insns, (unsigned long long)blocks[i].execs);
  }
  fclose(f);
  if (disas != NULL) fclose(disas);
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc, char **argv) {
  for (int i = 0; i < argc; i++) {
    if (strncmp(argv[i], "out=", 4) == 0) outpath = strdup(argv[i] + 4);
    if (strncmp(argv[i], "disas=", 6) == 0) disas = fopen(argv[i] + 6, "w");
  }
  capblocks = 1u << 22;
  blocks = calloc(capblocks, sizeof *blocks);
  if (!blocks) return -1;
  qemu_plugin_register_vcpu_tb_trans_cb(id, tb_trans);
  qemu_plugin_register_atexit_cb(id, at_exit, NULL);
  return 0;
}
