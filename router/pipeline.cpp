// The fixed order of the routing stages, a run's maps, the reset between runs, and vdrelay's run.
#include "router/router.h"

#include "vdmap/map_open.h"
#include "vdmap/vdmap.h"

#include <cstdlib>

int map_deferral;

namespace {

void dump_table(const char *header)
{
    if (!debug_mode)
        return;
    put_text(header);
    print_table();
}

} // namespace

void release_maps()
{
    reset_alias_cache();
    vdomain_close();
    vuser_close();
}

void end_run_of_maps()
{
    release_alias_cache();
    vdomain_release();
    vuser_release();
}

// The maps are released first: when the descriptor table is full, the logger needs one.
void defer_for_map()
{
    map_deferral = 1;
    release_maps();
    log_msg("Cannot read map %s now (%s), try again later", map_failure.path, map_failure.cause);
}

int route_recipients(int count, char **args)
{
    original_args = args;
    original_count = count;
    if (!parse_recipients(count, args))
        return 0;
    sort_table();
    dump_table("\nParsed list sorted by domain first\n");
    table_to_list();
    if (!expand_aliases())
        return 0;
    if (debug_mode) {
        put_text("\nAliased list before sort\n");
        print_list(work_list);
    }
    list_to_table();
    sort_table();
    dump_table("\nAliased list sorted by domain first\n");
    if (!map_virtual_users())
        return 0;
    dump_table("\nMapped list before non-uniq items removed\n");
    remove_duplicates();
    return 1;
}

void reset_run()
{
    clear_routing();
    end_run_of_maps();
    map_new_run();
    map_deferral = 0;
    original_args = nullptr;
    original_count = 0;
    msgbuf[0] = '\0';
}

void run_vdrelay(int argc, char **argv)
{
    // Listing output and the error echo must not land in a map or the syslog socket.
    fill_closed_fds(1);
    int first = scan_options(argc, argv);
    if (first >= argc)
        usage();
    // Before any map is read: a sender that cannot be handed on refuses the message as it stands.
    if (!take_sender_variable())
        std::exit(exit_tempfail);
    if (!check_sender())
        std::exit(exit_nouser);
    if (!route_recipients(argc - first, argv + first))
        std::exit(map_deferral ? exit_tempfail : exit_nouser);
    // The maps are read no more: a writer waiting to rebuild one must not wait for sendmail too.
    if (!test_mode && !debug_mode)
        release_maps();
    deliver();
    free_list(&work_list);
    std::exit(0);
}
