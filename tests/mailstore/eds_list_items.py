#!/usr/bin/python3
"""Lists what evolution-data-server shows of one source, as GNOME Calendar and Contacts read it.

Usage: eds_list_items.py UID events|tasks|contacts DEADLINE_SECONDS

Connects to the source registry of the session bus (D-Bus activates it), waits until it lists
the source UID (it notices a new key file within seconds), opens the source with the calendar or
address-book factory and prints each item's SUMMARY (or a contact's FN), one a line, sorted, as
soon as there is at least one. Exit status 1, with the reason on standard error, when the
deadline passes first.
"""

import sys
import time

import gi

gi.require_version('EDataServer', '1.2')
gi.require_version('ECal', '2.0')
gi.require_version('EBook', '1.2')
gi.require_version('EBookContacts', '1.2')
from gi.repository import EBook, EBookContacts, ECal, EDataServer, GLib  # noqa: E402


def iterate(seconds):
    """Runs the main context for up to `seconds` (the registry's signals arrive there)."""
    context = GLib.MainContext.default()
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        if not context.iteration(False):
            time.sleep(0.02)


def main():
    started = time.monotonic()
    uid, kind, deadline = sys.argv[1], sys.argv[2], started + float(sys.argv[3])
    registry = EDataServer.SourceRegistry.new_sync(None)
    source = None
    while source is None:
        source = registry.ref_source(uid)
        if source is None:
            if time.monotonic() > deadline:
                sys.exit(f'the registry did not list {uid}')
            iterate(0.2)
    print(f'source: {source.get_display_name()}', file=sys.stderr)

    # Opens the source without waiting for the backend to call itself connected (the last
    # argument, -1 as an unsigned number): the items are asked for below, with the deadline.
    no_wait = 0xFFFFFFFF
    if kind == 'contacts':
        client = EBook.BookClient.connect_sync(source, no_wait, None)
    else:
        source_type = (ECal.ClientSourceType.EVENTS if kind == 'events'
                       else ECal.ClientSourceType.TASKS)
        client = ECal.Client.connect_sync(source, source_type, no_wait, None)
    print(f'opened after {time.monotonic() - started:.1f} s', file=sys.stderr)

    # Waits for what the backend fetched from the server, as a calendar program does: through a
    # view of every item, whose signals arrive in the main context; the items are asked for
    # directly from time to time as well.
    listed = []
    if kind != 'contacts':
        _ok, view = client.get_view_sync('#t', None)
        view.connect('objects-added', lambda _view, objects: listed.extend(
            o.get_summary() for o in objects if o.get_summary()))
        view.start()
    last_error = 'nothing listed'
    while time.monotonic() < deadline:
        try:
            if kind == 'contacts':
                query = EBookContacts.BookQuery.any_field_contains('').to_string()
                ok, contacts = client.get_contacts_sync(query, None)
                listed.extend(c.get_property('full-name') for c in contacts)
            elif not listed:
                ok, objects = client.get_object_list_as_comps_sync('#t', None)
                listed.extend(o.get_summary().get_value() for o in objects if o.get_summary())
        except GLib.Error as error:
            last_error = error.message
        if listed:
            print(f'listed after {time.monotonic() - started:.1f} s', file=sys.stderr)
            print('\n'.join(sorted(set(listed))))
            return
        iterate(1)
    sys.exit(f'{uid} showed no item: {last_error}')


if __name__ == '__main__':
    main()
