/*
 * Implements the small accessors of attachments and recipients over their property bags, with the
 * same fallbacks the writer applies.
 */
#include "mailstore/msg/MsgFile.h"

#include "mailstore/msg/MsgFormat.h"

namespace msg {

using detail::AttachByValue;
using detail::AttachEmbedded;

QString Attachment::fileName() const
{
    const QString longName = props.string(tag::AttachLongFileName);
    // A long name that is set but empty also falls back to the short name.
    return longName.isEmpty() ? props.string(tag::AttachFileName) : longName;
}

QString Attachment::displayName() const
{
    return props.string(tag::DisplayName);
}

int Attachment::method() const
{
    // This default matches what the writer fills in when the property is absent, so the method
    // reported before writing agrees with the file.
    return props.integer(tag::AttachMethod, embedded ? AttachEmbedded : AttachByValue);
}

void Attachment::setFileName(const QString &name)
{
    props.setString(tag::AttachLongFileName, name);
}

Recipient Recipient::smtp(const QString &address, const QString &name, Type type)
{
    Recipient r;
    r.props.setString(tag::DisplayName, name.isEmpty() ? address : name);
    r.props.setString(tag::EmailAddress, address);
    r.props.setString(tag::AddressType, QStringLiteral("SMTP"));
    r.props.setString(tag::SmtpAddress, address);
    r.props.setInteger(tag::RecipientType, int(type));
    return r;
}

} // namespace msg
