/*
 * Exercises TComEvents, a sink that is built from a Variant holding an event source, finds the
 * source's event interface through type information, connects to the matching connection point and
 * passes incoming Invoke calls to an OnEvent handler by event name. The local Source class builds
 * its own type library, offers connection points for chosen IIDs, and can withhold class
 * information or its own type information, so each route to the event interface can be tried.
 * Plain and Bare are objects without connection points or without a dispatch interface, for the
 * creation failures. Each test makes its own source with makeCom and wraps it in a Variant before
 * building the sink.
 */
#include "incoming/ComEvent.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/com/DispatchTable.h"
#include "platform/com/TypeInfo.h"

#include <QTest>

namespace {

constexpr GUID LIBID_Test{0x11111111, 0x0000, 0x0000, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr IID IID_Main{0x11111111, 0x0000, 0x0000, 0, 0, 0, 0, 0, 0, 0, 2};
constexpr IID IID_Events{0x11111111, 0x0000, 0x0000, 0, 0, 0, 0, 0, 0, 0, 3};
constexpr IID IID_OtherSource{0x11111111, 0x0000, 0x0000, 0, 0, 0, 0, 0, 0, 0, 4};
constexpr IID IID_Unlisted{0x11111111, 0x0000, 0x0000, 0, 0, 0, 0, 0, 0, 0, 5};
constexpr CLSID CLSID_Source{0x11111111, 0x0000, 0x0000, 0, 0, 0, 0, 0, 0, 0, 6};

// OnThree is declared first but has the higher id, so the order checks in findsTheEventInterface
// can tell declaration order from id order.
constexpr DISPID OnThree = 7;
constexpr DISPID OnOne = 3;

// The library every source below describes itself with. The event interface lists IUnknown's
// and IDispatch's methods too, as a dual interface's type information does.
ComPtr<ITypeLib> library(std::int32_t eventsFlags)
{
    // IOtherSource is marked as a source but not as the default one, and IEvents takes its flags
    // from the caller, so a data row can take away its default flag. The IUnknown and IDispatch
    // entries of IEvents are in varied case ("addref", "INVOKE"), so leaving them out must not
    // depend on their case.
    return TypeLibraryBuilder(LIBID_Test, "TestLib")
        .dispatchInterface(IID_Main, "IMain")
        .method(1, "Ping")
        .dispatchInterface(IID_OtherSource, "IOtherSource")
        .method(1, "Unused", ArgCount{.total = 1})
        .dispatchInterface(IID_Events, "IEvents")
        .method(0x60000000, "QueryInterface", ArgCount{.total = 2})
        .method(0x60000001, "addref")
        .method(0x60010004, "INVOKE", ArgCount{.total = 8})
        .method(OnThree, "OnThree", ArgCount{.total = 3})
        .method(OnOne, "OnOne", ArgCount{.total = 1})
        .method(0x60010000, "GetTypeInfoCount", ArgCount{.total = 1})
        .coclass(CLSID_Source, "Source")
        .implements(IID_Main, IMPLTYPEFLAG_FDEFAULT)
        .implements(IID_OtherSource, IMPLTYPEFLAG_FSOURCE)
        .implements(IID_Events, eventsFlags)
        .build();
}

// Two-valued switches for Source; findsTheEventInterface_data stores them as ints and casts them
// back.
enum class ClassInfo { Offered, Absent };
enum class OwnTypeInfo { Offered, Absent };

// An event source: a dispatch object with connection points for `pointIids`, with or without
// class information and its own type information.
class Source final
    : public DispatchObject<Source, IDispatch, IConnectionPointContainer, IProvideClassInfo> {
public:
    // Each IID in pointIids gets one connection point in m_points, with this object as its
    // container. By default IEvents is the coclass's default source.
    Source(QList<IID> pointIids, ClassInfo classInfo, OwnTypeInfo ownTypeInfo,
           std::int32_t eventsFlags = IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE)
        : m_lib(library(eventsFlags)), m_classInfo(classInfo), m_ownTypeInfo(ownTypeInfo)
    {
        for (const IID &iid : pointIids)
            m_points.add(this, iid);
    }
    static const DispatchTable<Source> &dispatchTable()
    {
        // Built once, on first use. It answers only Ping, which returns 1.
        static const auto t =
            DispatchTable<Source>(IID_Main, "IMain")
                .method("Ping", NoArguments,
                        [](Source &, const QList<Variant> &) { return Variant(1); });
        return t;
    }

    // Only index 0 is answered, and only when own type information is offered; every other case
    // gives DISP_E_BADINDEX with *info cleared. The answer is IMain's type information, whose
    // containing library also describes IEvents.
    HRESULT GetTypeInfo(std::uint32_t index, LCID, ITypeInfo **info) override
    {
        *info = nullptr;
        if (index != 0 || m_ownTypeInfo == OwnTypeInfo::Absent)
            return DISP_E_BADINDEX;
        return m_lib->GetTypeInfoOfGuid(IID_Main, info);
    }
    HRESULT EnumConnectionPoints(IEnumConnectionPoints **points) override
    {
        return m_points.enumConnectionPoints(points);
    }
    HRESULT FindConnectionPoint(const IID &iid, IConnectionPoint **point) override
    {
        return m_points.findConnectionPoint(iid, point);
    }
    // Returns the coclass's type information. Its implemented types carry the source and default
    // flags set in library(), so a sink can read the default source interface from it.
    HRESULT GetClassInfo(ITypeInfo **info) override
    {
        *info = nullptr;
        if (m_classInfo == ClassInfo::Absent)
            return E_NOTIMPL;
        return m_lib->GetTypeInfoOfGuid(CLSID_Source, info);
    }

    ConnectionPoint *point(const IID &iid) const { return m_points.find(iid); }
    // Fires on the IEvents point, so it is called only on sources whose pointIids include
    // IID_Events.
    void fire(DISPID id, const QList<Variant> &args) { m_points.find(IID_Events)->fire(id, args); }

private:
    // Built per source, so each source carries its own eventsFlags.
    ComPtr<ITypeLib> m_lib;
    ClassInfo m_classInfo;
    OwnTypeInfo m_ownTypeInfo;
    ConnectionPoints m_points;
};

// A dispatch object that offers no connection points at all.
class Plain final : public DispatchObject<Plain, IDispatch> {
public:
    static const DispatchTable<Plain> &dispatchTable()
    {
        static const auto t = DispatchTable<Plain>(IID_Main, "IMain");
        return t;
    }
};

// An object without a dispatch interface.
class Bare final : public ComObject<IUnknown> {};

// One handler call as the recorder saw it.
struct Received {
    QString name;
    int id;
    TVariantArray params;
};

} // namespace

class TestComEvent : public QObject {
    Q_OBJECT
private:
    // The list is captured by reference, so it must outlive every sink that holds this handler.
    // The copy is appended before params[0] is overwritten, so the recorded arguments stay as they
    // arrived; the overwrite lets invokeAnswersSuccessAndIgnoresNamedArguments check that the
    // change does not reach the caller.
    static TComEvent recorder(QList<Received> &into)
    {
        return [&into](const Variant &, const QString &event, int id, TVariantArray &params) {
            into.append({event, id, params});
            params[0] = Variant("changed by the handler");
        };
    }

private slots:
    // How the event interface is found, for each kind of source.
    void findsTheEventInterface_data()
    {
        QTest::addColumn<int>("classInfo");
        QTest::addColumn<int>("ownTypeInfo");
        QTest::addColumn<int>("eventsFlags");
        QTest::addColumn<QList<IID>>("points");
        QTest::addColumn<bool>("connects");
        const std::int32_t sourceDefault = IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE;
        // The ClassInfo values also fill the ownTypeInfo column; this relies on both enums listing
        // Offered before Absent.
        const int offered = int(ClassInfo::Offered);
        const int absent = int(ClassInfo::Absent);
        // The coclass names IEvents as its default source. The sink must choose it over
        // IOtherSource, which also has a point and a source flag.
        QTest::newRow("class information with a default source")
            << offered << absent << sourceDefault << QList<IID>{IID_OtherSource, IID_Events}
            << true;
        // IEvents lacks the default flag, so class information names no default source. The
        // expected IID_Events comes from the library behind the source's own type information, and
        // the IID_Unlisted point is not in that library.
        QTest::newRow("no default source: the type library's dispatch interface")
            << offered << offered << int(IMPLTYPEFLAG_FSOURCE)
            << QList<IID>{IID_Unlisted, IID_Events} << true;
        QTest::newRow("no class information: the type library's dispatch interface")
            << absent << offered << sourceDefault << QList<IID>{IID_Unlisted, IID_Events} << true;
        // The only point is one the library does not describe, so nothing connects.
        QTest::newRow("points the type library does not know")
            << absent << offered << sourceDefault << QList<IID>{IID_Unlisted} << false;
        // Without class information and without own type information, even an IID_Events point is
        // not found.
        QTest::newRow("neither class nor type information")
            << absent << absent << sourceDefault << QList<IID>{IID_Events} << false;
        QTest::newRow("no connection points")
            << absent << offered << sourceDefault << QList<IID>{} << false;
    }
    void findsTheEventInterface()
    {
        QFETCH(int, classInfo);
        QFETCH(int, ownTypeInfo);
        QFETCH(int, eventsFlags);
        QFETCH(QList<IID>, points);
        QFETCH(bool, connects);
        auto source =
            makeCom<Source>(points, ClassInfo(classInfo), OwnTypeInfo(ownTypeInfo), eventsFlags);
        // Building the sink alone does not connect it; SetSinked(true) does.
        TComEvents sink{Variant(source)};
        sink.SetSinked(true);
        QCOMPARE(sink.Sinked(), connects);
        if (!connects) {
            // When no interface is found, EventInterface stays IUnknown's IID.
            QCOMPARE(sink.EventInterface(), IUnknown::IID_);
            return;
        }
        QCOMPARE(sink.EventInterface(), IID_Events);
        // hasSinks shows that the sink really advised the point and did not only set a flag.
        QVERIFY(source->point(IID_Events)->hasSinks());
        // IUnknown's and IDispatch's members are not events, whatever their case.
        QCOMPARE(sink.Count(), 2);
        QCOMPARE(sink.Names(0), QString("OnThree"));
        QCOMPARE(sink.IDs(0), OnThree);
        QCOMPARE(sink.Names(1), QString("OnOne"));
        QCOMPARE(sink.IDs(1), OnOne);
    }

    void eventsArriveByNameInDeclarationOrder()
    {
        auto source =
            makeCom<Source>(QList<IID>{IID_Events}, ClassInfo::Offered, OwnTypeInfo::Absent);
        TComEvents sink{Variant(source)};
        QList<Received> received;
        sink.SetOnEvent(recorder(received));
        sink.SetSinked(true);

        source->fire(OnThree, {Variant("first"), Variant(2), Variant(true)});
        source->fire(OnOne, {Variant("only")});
        // The sink still answers an id that is not in IEvents, but the handler is not called, so
        // received stays at 2 entries.
        source->fire(99, {Variant("unknown id")}); // answered, passed to nobody

        QCOMPARE(received.size(), 2);
        QCOMPARE(received[0].name, QString("OnThree"));
        QCOMPARE(received[0].id, OnThree);
        // The handler gets the arguments in the order they were fired: "first", 2, true.
        QCOMPARE(received[0].params.size(), 3);
        QCOMPARE(received[0].params[0].toString(), QString("first"));
        QCOMPARE(received[0].params[1].toInt(), 2);
        QCOMPARE(received[0].params[2].toBool(), true);
        QCOMPARE(received[1].name, QString("OnOne"));
    }

    void invokeAnswersSuccessAndIgnoresNamedArguments()
    {
        auto source =
            makeCom<Source>(QList<IID>{IID_Events}, ClassInfo::Offered, OwnTypeInfo::Absent);
        TComEvents sink{Variant(source)};
        // The named argument goes in front of the positional one, with DISPID 5. The handler must
        // then see only "a", so named arguments are dropped.
        DISPPARAMS params = DISPPARAMS::fromPositional({Variant("a")});
        params.args.insert(params.args.begin(), Variant("named"));
        params.namedArgs.push_back(5);
        // Without a handler, and with an unknown id, the answer is still success.
        QCOMPARE(
            sink.Invoke(OnOne, IID_NULL, 0, DISPATCH_METHOD, params, nullptr, nullptr, nullptr),
            S_OK);
        QList<Received> received;
        sink.SetOnEvent(recorder(received));
        // With a handler set, an unknown id still answers S_OK and calls nothing.
        QCOMPARE(sink.Invoke(1234, IID_NULL, 0, DISPATCH_METHOD, params, nullptr, nullptr, nullptr),
                 S_OK);
        QVERIFY(received.isEmpty());
        QCOMPARE(
            sink.Invoke(OnOne, IID_NULL, 0, DISPATCH_METHOD, params, nullptr, nullptr, nullptr),
            S_OK);
        QCOMPARE(received.size(), 1);
        QCOMPARE(received[0].params.size(), 1);
        QCOMPARE(received[0].params[0].toString(), QString("a"));
        // The handler's change to Params stays with the handler.
        QCOMPARE(params.positional(0).toString(), QString("a"));
    }

    void sinkedFollowsTheConnection()
    {
        auto source =
            makeCom<Source>(QList<IID>{IID_Events}, ClassInfo::Offered, OwnTypeInfo::Absent);
        ConnectionPoint *point = source->point(IID_Events);
        {
            TComEvents sink{Variant(source)};
            // In this block the sink is disconnected, then connected, and is left connected when
            // it is destroyed at the closing brace.
            sink.SetSinked(false); // already false: nothing happens
            QVERIFY(!point->hasSinks());
            sink.SetSinked(true);
            sink.SetSinked(true); // already true: no second connection
            QVERIFY(point->hasSinks());
            sink.SetSinked(false);
            QVERIFY(!sink.Sinked());
            QVERIFY(!point->hasSinks());
            sink.SetSinked(true);
        } // destroying a connected sink disconnects it
        QVERIFY(!point->hasSinks());
        // The point has no sinks left, so firing here must not reach the destroyed sink.
        source->fire(OnOne, {Variant("after the sink is gone")});
    }

    void theSinkAnswersAsTheSpecifiedTable()
    {
        auto source =
            makeCom<Source>(QList<IID>{IID_Events}, ClassInfo::Offered, OwnTypeInfo::Absent);
        TComEvents sink{Variant(source)};
        void *object = nullptr;
        // The event IID is answered with the sink's IDispatch pointer, so the source can call
        // Invoke through it.
        QCOMPARE(sink.QueryInterface(IID_Events, &object), S_OK);
        QCOMPARE(object, static_cast<void *>(static_cast<IDispatch *>(&sink)));
        QCOMPARE(sink.QueryInterface(IDispatch::IID_, &object), S_OK);
        // Any IID other than the event interface and IDispatch is refused.
        QCOMPARE(sink.QueryInterface(IID_Main, &object), E_NOINTERFACE);
        // AddRef and Release both report 1, so the count does not follow the calls; the sink lives
        // on the stack, not on the heap.
        QCOMPARE(sink.AddRef(), 1u);
        QCOMPARE(sink.Release(), 1u);
        // Preset to 7, so the check below proves that the call wrote 0.
        std::uint32_t count = 7;
        QCOMPARE(sink.GetTypeInfoCount(&count), S_OK);
        QCOMPARE(count, 0u);
        ITypeInfo *info = nullptr;
        QCOMPARE(sink.GetTypeInfo(0, 0, &info), DISP_E_BADINDEX);
        DISPID id = 0;
        // Names are not mapped, even the name of a real event.
        QCOMPARE(sink.GetIDsOfNames(IID_NULL, {"OnOne"}, 0, &id), DISP_E_UNKNOWNNAME);
    }

    void creationFailures_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<HRESULT>("code");
        // kind selects how creationFailures builds obj: 0 is a bare IUnknown, 1 an empty Variant,
        // 2 a dispatch object without connection points.
        QTest::newRow("not a dispatch interface") << 0 << DISP_E_UNKNOWNINTERFACE;
        QTest::newRow("empty variant") << 1 << DISP_E_UNKNOWNINTERFACE;
        QTest::newRow("no connection-point container") << 2 << E_NOINTERFACE;
    }
    void creationFailures()
    {
        QFETCH(int, kind);
        QFETCH(HRESULT, code);
        // Left default-constructed, that is empty, for kind 1.
        Variant obj;
        if (kind == 0)
            obj = Variant::unknown(makeCom<Bare>().get());
        else if (kind == 2)
            obj = Variant(makeCom<Plain>());
        // The constructor must throw ComError with the row's code; QFAIL fires if it returns.
        try {
            TComEvents sink(obj);
            QFAIL("creation succeeded");
        } catch (const ComError &e) {
            QCOMPARE(e.code(), code);
        }
    }
};

QTEST_GUILESS_MAIN(TestComEvent)
#include "tst_comevent.moc"
