/*
 * Builds a small automation object from a DispatchTable and drives it by member name through
 * DispatchGet, DispatchPut and DispatchCall. Calls reach the table's lambdas, and argument counts
 * are checked against each member's ArgCount. A ComError carries the failure code and a message
 * that names the member or gives the callee's own text. Further tests read the generated type
 * information, create the object by ProgID through a registered ClassFactory, and pin Variant
 * conversions and GUID text.
 */
#include "platform/com/ClassFactory.h"
#include "platform/com/DispatchTable.h"
#include "platform/com/Runtime.h"

#include <QTest>

namespace {

// The two ids differ only in their last value, so the interface the table answers for and the
// class id a factory is registered under stay distinct.
constexpr IID IID_Account{0x22222222, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr IID IID_Application{0x22222222, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

// A small automation object: properties, a writable one, a nested object, and a method with
// optional arguments that reports what it was given.
class Account final : public DispatchObject<Account, IDispatch> {
public:
    static const DispatchTable<Account> &dispatchTable()
    {
        // The table is built once in a function-local static and shared by every Account. It lists
        // getters, a setter, and methods with their argument counts.
        static const auto t =
            DispatchTable<Account>(IID_Account, "Account")
                .get("AccountType", [](Account &) { return Variant(1); })
                .get("SMTPAddress", [](Account &a) { return Variant(a.address); })
                .put("SMTPAddress", [](Account &a, const Variant &v) { a.address = v.toString(); })
                .get("Self", [](Account &a) { return Variant(static_cast<IDispatch *>(&a)); })
                .method("FindControl", ArgCount{.total = 4, .optional = 3},
                        [](Account &, const QList<Variant> &args) {
                            QStringList seen;
                            for (const Variant &a : args)
                                seen << (a.isMissing() ? QStringLiteral("missing") : a.toString());
                            return Variant(seen.join(u','));
                        })
                .method("Fail", NoArguments, [](Account &, const QList<Variant> &) -> Variant {
                    throw ComError(E_ACCESSDENIED, QStringLiteral("the store is read-only"));
                });
        return t;
    }
    QString address = QStringLiteral("anna@example.org");
};

} // namespace

// Registering Variant with Qt's meta-type system lets it and QList<Variant> serve as QTest data
// columns.
Q_DECLARE_METATYPE(Variant)

class TestLateBinding : public QObject {
    Q_OBJECT
private slots:
    void propertiesByName()
    {
        const auto account = makeCom<Account>();
        QCOMPARE(DispatchGet(account.get(), "AccountType").toInt(), 1);
        // Lowercase smtpaddress still resolves, so member names are matched without regard to
        // case.
        QCOMPARE(DispatchGet(account.get(), "smtpaddress").toString(), QString("anna@example.org"));
        DispatchPut(account.get(), "SMTPAddress", "ben@example.org");
        QCOMPARE(account->address, QString("ben@example.org"));
        // Self hands back the same object as IDispatch, so the address just written is read
        // through it.
        const ComPtr<IDispatch> self = DispatchGet(account.get(), "Self").toDispatch();
        QCOMPARE(DispatchGet(self.get(), "SMTPAddress").toString(), QString("ben@example.org"));
    }

    void methodWithOptionalArguments_data()
    {
        QTest::addColumn<QList<Variant>>("args");
        QTest::addColumn<QString>("seen");
        QTest::newRow("trailing ones left out") << QList<Variant>{1} << "1,missing,missing,missing";
        QTest::newRow("missing markers passed")
            << QList<Variant>{1, 5488, Variant::missing(), Variant::missing()}
            << "1,5488,missing,missing";
        QTest::newRow("all given") << QList<Variant>{1, 2, "x", true} << "1,2,x,True";
    }
    void methodWithOptionalArguments()
    {
        QFETCH(QList<Variant>, args);
        QFETCH(QString, seen);
        const auto account = makeCom<Account>();
        QCOMPARE(DispatchCall(account.get(), "FindControl", args).toString(), seen);
    }

    void failuresNameTheMember_data()
    {
        QTest::addColumn<QString>("member");
        QTest::addColumn<QList<Variant>>("args");
        QTest::addColumn<HRESULT>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("unknown name")
            << "Version" << QList<Variant>{} << DISP_E_UNKNOWNNAME << "Version";
        QTest::newRow("too few arguments")
            << "FindControl" << QList<Variant>{} << DISP_E_BADPARAMCOUNT << "FindControl";
        QTest::newRow("too many arguments") << "FindControl" << QList<Variant>{1, 2, 3, 4, 5}
                                            << DISP_E_BADPARAMCOUNT << "FindControl";
        // A property getter declared without arguments rejects one, with the same count error as a
        // method.
        QTest::newRow("arguments to a property")
            << "AccountType" << QList<Variant>{1} << DISP_E_BADPARAMCOUNT << "AccountType";
        QTest::newRow("the callee's own error")
            << "Fail" << QList<Variant>{} << E_ACCESSDENIED << "the store is read-only";
    }
    void failuresNameTheMember()
    {
        QFETCH(QString, member);
        QFETCH(QList<Variant>, args);
        QFETCH(HRESULT, code);
        QFETCH(QString, text);
        const auto account = makeCom<Account>();
        try {
            DispatchCall(account.get(), member, args);
            QFAIL("the call succeeded");
        } catch (const ComError &e) {
            // Codes are compared as text so that a failure shows readable names instead of bare
            // numbers.
            QCOMPARE(HResultToString(e.code()), HResultToString(code));
            QVERIFY2(e.message().contains(text), qPrintable(e.message()));
        }
    }

    void typeInformationListsTheMembers()
    {
        const auto account = makeCom<Account>();
        ComPtr<ITypeInfo> info;
        QCOMPARE(account->GetTypeInfo(0, 0, info.put()), S_OK);
        TYPEATTR attr;
        QCOMPARE(info->GetTypeAttr(&attr), S_OK);
        QCOMPARE(attr.guid, IID_Account);
        QCOMPARE(attr.typekind, TKIND_DISPATCH);
        // Five functions come from five distinct names, because the SMTPAddress getter and setter
        // share one entry. In the order first listed (AccountType, SMTPAddress, Self, FindControl,
        // Fail), index 3 is FindControl.
        QCOMPARE(attr.cFuncs, std::uint16_t(5));
        QString name;
        FUNCDESC desc;
        QCOMPARE(info->GetFuncDesc(3, &desc), S_OK);
        QCOMPARE(info->GetDocumentation(desc.memid, &name, nullptr), S_OK);
        QCOMPARE(name, QString("FindControl"));
        QCOMPARE(desc.cParams, std::int16_t(4));
        QCOMPARE(desc.cParamsOpt, std::int16_t(3));
        // The object answers for its table's interface id as its dispatch interface.
        QVERIFY(ComPtr<IDispatch>(account.get()).query<IDispatch>());
        void *p = nullptr;
        QCOMPARE(account->QueryInterface(IID_Account, &p), S_OK);
        // QueryInterface adds a reference on success, so the returned pointer is released to keep
        // the object's count balanced.
        static_cast<IUnknown *>(p)->Release();
    }

    void automationObjectByProgId()
    {
        // The ProgID is unknown at first. After RegisterProgID it maps to a class id that has no
        // class object yet, which gives REGDB_E_CLASSNOTREG.
        QVERIFY_THROWS_EXCEPTION(ComError, (void)CreateOleObject("Test.Account"));
        QCOMPARE(RegisterProgID("Test.Account", IID_Application), S_OK);
        try {
            (void)CreateOleObject("Test.Account");
            QFAIL("created without a class object");
        } catch (const ComError &e) {
            QCOMPARE(e.code(), REGDB_E_CLASSNOTREG);
        }
        std::uint32_t cookie = 0;
        const auto factory =
            makeCom<ClassFactory>([] { return ComPtr<IUnknown>(makeCom<Account>()); });
        QCOMPARE(CoRegisterClassObject(IID_Application, factory.get(), &cookie), S_OK);
        // The ProgID is matched in any case. After CoRegisterClassObject the factory's lambda
        // makes a new Account, and revoking the cookie makes creation fail again.
        const ComPtr<IDispatch> created = CreateOleObject("TEST.ACCOUNT");
        QCOMPARE(DispatchGet(created.get(), "AccountType").toInt(), 1);
        QCOMPARE(CoRevokeClassObject(cookie), S_OK);
        QVERIFY_THROWS_EXCEPTION(ComError, (void)CreateOleObject("Test.Account"));
    }

    void variantConversions_data()
    {
        QTest::addColumn<Variant>("value");
        QTest::addColumn<QString>("text");
        // -999 marks a row where toInt64 must throw ComError, just as the text "-" marks one where
        // toString must throw.
        QTest::addColumn<qint64>("number"); // -999: not convertible
        QTest::newRow("empty") << Variant() << "" << qint64(0);
        QTest::newRow("text number") << Variant(" 42 ") << " 42 " << qint64(42);
        QTest::newRow("text word") << Variant("abc") << "abc" << qint64(-999);
        // As the table shows, true converts to the text True and the number -1, and 2.5 converts
        // to 3.
        QTest::newRow("true") << Variant(true) << "True" << qint64(-1);
        QTest::newRow("64-bit") << Variant(qint64(1) << 40) << "1099511627776" << (qint64(1) << 40);
        QTest::newRow("double") << Variant(2.5) << "2.5" << qint64(3);
        QTest::newRow("missing marker") << Variant::missing() << "-" << qint64(-999);
    }
    void variantConversions()
    {
        QFETCH(Variant, value);
        QFETCH(QString, text);
        QFETCH(qint64, number);
        if (text == "-")
            QVERIFY_THROWS_EXCEPTION(ComError, (void)value.toString());
        else
            QCOMPARE(value.toString(), text);
        if (number == -999)
            QVERIFY_THROWS_EXCEPTION(ComError, (void)value.toInt64());
        else
            QCOMPARE(value.toInt64(), number);
    }

    void guidText()
    {
        const GUID g{0x29AB7A12, 0xB531, 0x450E, 0x8F, 0x7A, 0xEA, 0x94, 0xC2, 0xF3, 0xC0, 0x5F};
        QCOMPARE(GuidToString(g), QString("{29AB7A12-B531-450E-8F7A-EA94C2F3C05F}"));
        QCOMPARE(StringToGuid(u"{29ab7a12-b531-450e-8f7a-ea94c2f3c05f}"), g);
        // Lowercase hex within braces parses to the same GUID, while text without braces yields a
        // null one.
        QVERIFY(StringToGuid(u"29AB7A12-B531-450E-8F7A-EA94C2F3C05F").isNull());
    }
};

QTEST_GUILESS_MAIN(TestLateBinding)
#include "tst_latebinding.moc"
