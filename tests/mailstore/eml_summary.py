"""Summarises a MIME message (as msgconvert writes it) as JSON: the decoded subject, the text of
the first text/plain part and each attachment's file name with the SHA-1 of its content."""
import email
import email.policy
import hashlib
import json
import sys

with open(sys.argv[1], "rb") as f:
    message = email.message_from_binary_file(f, policy=email.policy.default)

body = None
attachments = []
for part in message.walk():
    if part.is_multipart():
        continue
    if part.get_content_disposition() == "attachment":
        data = part.get_payload(decode=True) or b""
        attachments.append({"name": part.get_filename(), "sha1": hashlib.sha1(data).hexdigest()})
    elif body is None and part.get_content_type() == "text/plain":
        body = part.get_content()

print(json.dumps({"subject": str(message["subject"] or ""), "body": body or "",
                  "attachments": attachments}))
