# The fault matrix (tests/e2e/faults-lib.sh, also run by scripts/faults): the updater against a
# misbehaving update server and a broken game root, every case on every platform.
. "$ZUB_REPO/tests/e2e/faults-lib.sh"

faults_run_matrix
faults_print_table -v | sed 's/^/  /'
faults_record_results
