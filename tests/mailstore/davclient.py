#!/usr/bin/python3
"""A CalDAV and CardDAV client for the service's tests.

Events and tasks go through the caldav library, the way calendar programs built on it talk to a
server; contacts (the library has no CardDAV) through plain WebDAV requests. The user and the
password come from $DAV_USER and $DAV_PASSWORD.

  davclient.py put event|task|contact URL UID SUMMARY   creates the item, or changes its summary
  davclient.py delete event|task|contact URL UID        deletes it
  davclient.py list event|task|contact URL              "ctag<TAB>CTAG", then "ETAG<TAB>SUMMARY"
                                                        per item, as a calendar-query or
                                                        addressbook-query REPORT lists them
  davclient.py status URL USER PASSWORD                 the HTTP status of a PROPFIND
"""

import os
import re
import sys
import xml.etree.ElementTree as ET

import requests

DAV = "{DAV:}"
CALDAV = "{urn:ietf:params:xml:ns:caldav}"
CARDDAV = "{urn:ietf:params:xml:ns:carddav}"
CS = "{http://calendarserver.org/ns/}"


def auth():
    return (os.environ["DAV_USER"], os.environ["DAV_PASSWORD"])


def calendar_text(kind, uid, summary):
    component = "VEVENT" if kind == "event" else "VTODO"
    when = "DTSTART:20270105T090000Z\r\nDTEND:20270105T100000Z\r\n" if kind == "event" else ""
    return (
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quorvel tests//davclient//EN\r\n"
        f"BEGIN:{component}\r\nUID:{uid}\r\nDTSTAMP:20270101T000000Z\r\n{when}"
        f"SUMMARY:{summary}\r\nEND:{component}\r\nEND:VCALENDAR\r\n"
    )


def contact_text(uid, summary):
    return (
        "BEGIN:VCARD\r\nVERSION:3.0\r\n"
        f"UID:{uid}\r\nFN:{summary}\r\nN:{summary};;;;\r\nEND:VCARD\r\n"
    )


def calendar(url):
    import caldav

    client = caldav.DAVClient(url=url, username=auth()[0], password=auth()[1])
    return caldav.Calendar(client=client, url=url)


def find(cal, kind, uid):
    objects = cal.todos(include_completed=True) if kind == "task" else cal.events()
    for obj in objects:
        if re.search(rf"^UID:{re.escape(uid)}\r?$", obj.data, re.M):
            return obj
    return None


def put(kind, url, uid, summary):
    if kind == "contact":
        r = requests.put(url + uid + ".vcf", data=contact_text(uid, summary).encode(),
                         headers={"Content-Type": "text/vcard"}, auth=auth())
        r.raise_for_status()
        return
    cal = calendar(url)
    obj = find(cal, kind, uid)
    if obj is None:
        if kind == "task":
            cal.save_todo(calendar_text(kind, uid, summary))
        else:
            cal.save_event(calendar_text(kind, uid, summary))
        return
    obj.data = re.sub(r"^SUMMARY:.*$", "SUMMARY:" + summary, obj.data, flags=re.M)
    obj.save()


def delete(kind, url, uid):
    if kind == "contact":
        for href, _, text in report(kind, url):
            if re.search(rf"^UID:{re.escape(uid)}\r?$", text, re.M):
                requests.delete(requests.compat.urljoin(url, href), auth=auth()).raise_for_status()
                return
        sys.exit(f"no contact {uid}")
    obj = find(calendar(url), kind, uid)
    if obj is None:
        sys.exit(f"no {kind} {uid}")
    obj.delete()


def report(kind, url):
    if kind == "contact":
        body = (
            '<C:addressbook-query xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:carddav">'
            "<D:prop><D:getetag/><C:address-data/></D:prop></C:addressbook-query>"
        )
        data = CARDDAV + "address-data"
    else:
        component = "VEVENT" if kind == "event" else "VTODO"
        body = (
            '<C:calendar-query xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">'
            "<D:prop><D:getetag/><C:calendar-data/></D:prop>"
            f'<C:filter><C:comp-filter name="VCALENDAR"><C:comp-filter name="{component}"/>'
            "</C:comp-filter></C:filter></C:calendar-query>"
        )
        data = CALDAV + "calendar-data"
    r = requests.request("REPORT", url, data=body.encode(), auth=auth(),
                         headers={"Depth": "1", "Content-Type": "application/xml"})
    r.raise_for_status()
    items = []
    for response in ET.fromstring(r.content).iter(DAV + "response"):
        etag = response.find(f".//{DAV}getetag")
        text = response.find(f".//{data}")
        if etag is not None and text is not None:
            items.append((response.find(DAV + "href").text, etag.text, text.text))
    return items


def ctag(url):
    body = '<D:propfind xmlns:D="DAV:" xmlns:CS="http://calendarserver.org/ns/"><D:prop>' \
           "<CS:getctag/></D:prop></D:propfind>"
    r = requests.request("PROPFIND", url, data=body.encode(), auth=auth(),
                         headers={"Depth": "0", "Content-Type": "application/xml"})
    r.raise_for_status()
    return ET.fromstring(r.content).find(f".//{CS}getctag").text


def listing(kind, url):
    print(f"ctag\t{ctag(url)}")
    name = "FN" if kind == "contact" else "SUMMARY"
    for _, etag, text in report(kind, url):
        match = re.search(rf"^{name}:(.*?)\r?$", text, re.M)
        print(f"{etag}\t{match.group(1) if match else ''}")


def status(url, user, password):
    r = requests.request("PROPFIND", url, auth=(user, password) if user else None,
                         headers={"Depth": "0"})
    print(r.status_code)


def main():
    action, args = sys.argv[1], sys.argv[2:]
    if action == "put":
        put(*args)
    elif action == "delete":
        delete(*args)
    elif action == "list":
        listing(*args)
    elif action == "status":
        status(*args)
    else:
        sys.exit(f"unknown action {action}")


if __name__ == "__main__":
    main()
