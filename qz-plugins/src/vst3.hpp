/*
 * Declares the calls, records and constants through which a host and a plug-in, built as separate
 * binaries, work together. The module's entry point yields a factory, the factory creates objects
 * from a class id and an interface id, and queryInterface leads from one interface of an object to
 * its others. Audio then passes through the processor in ProcessData, while the controller offers
 * parameters and an editor view that talks back through its frame. The order of virtual functions,
 * the field layouts and the numeric values form the contract: a change to one still compiles but
 * breaks calls into plug-ins already built.
 */
#pragma once
// The VST3 binary interface as the host and our test plug-ins meet it on Linux (x86-64, GCC's
// Itanium C++ ABI): interfaces are classes of pure virtual functions in the published order,
// with no virtual destructor (that would shift every table), natural alignment, identifiers as
// four 32-bit words stored big-endian, and the non-COM result codes.
#include <cstdint>
#include <cstring>

namespace qz::plugins::vst3 {

using tresult = std::int32_t;
using TBool = std::uint8_t;
using char16 = char16_t;
using String128 = char16[128];
using FIDString = const char*;
using ParamID = std::uint32_t;
using ParamValue = double;
using SpeakerArrangement = std::uint64_t;
using FileDescriptor = int;
using TimerInterval = std::uint64_t;

// Success is 0, so a result must be compared with kResultOk or kResultTrue and not used as a truth
// value. Of the failure codes only kNoInterface is negative, hence a test for "less than zero"
// would miss the others.
inline constexpr tresult kResultOk = 0;
inline constexpr tresult kResultTrue = 0;
inline constexpr tresult kResultFalse = 1;
inline constexpr tresult kInvalidArgument = 2;
inline constexpr tresult kNotImplemented = 3;
inline constexpr tresult kInternalError = 4;
inline constexpr tresult kNotInitialized = 5;
inline constexpr tresult kOutOfMemory = 6;
inline constexpr tresult kNoInterface = -1;

// Media type and direction are both plain integers with the same values, so swapped arguments
// compile: (kAudio, kOutput) is (0, 1), while (kOutput, kAudio) is (1, 0) and asks for event
// inputs.
inline constexpr std::int32_t kAudio = 0;
inline constexpr std::int32_t kEvent = 1;
inline constexpr std::int32_t kInput = 0;
inline constexpr std::int32_t kOutput = 1;
// The chosen size also decides which member of the union in AudioBusBuffers is read.
inline constexpr std::int32_t kSample32 = 0;
inline constexpr std::int32_t kSample64 = 1;
inline constexpr std::int32_t kRealtime = 0;
inline constexpr std::int32_t kPrefetch = 1;
inline constexpr std::int32_t kOffline = 2;
// An arrangement has one bit for each speaker, so the number of set bits is the channel count:
// 0x80000 has one, 0x3 has two.
inline constexpr SpeakerArrangement kMono = 0x80000;  // kSpeakerM
inline constexpr SpeakerArrangement kStereo = 0x3;
// A bit in the mask given to restartComponent, worth 8; test it with &, since other bits can be
// set along with it.
inline constexpr std::int32_t kLatencyChanged = 1 << 3;
// The three modes have the same numbers as SEEK_SET, SEEK_CUR and SEEK_END on Linux.
inline constexpr std::int32_t kIBSeekSet = 0;
inline constexpr std::int32_t kIBSeekCur = 1;
inline constexpr std::int32_t kIBSeekEnd = 2;

// Matched as text against PClassInfo::category, so spelling, case and spaces count.
inline constexpr const char* kVstAudioEffectClass = "Audio Module Class";
inline constexpr const char* kVstComponentControllerClass = "Component Controller Class";
inline constexpr const char* kEditor = "editor";
// With this type, the parent pointer given to IPlugView::attached carries an X11 window id and is
// not an address to follow.
inline constexpr const char* kPlatformTypeX11EmbedWindowID = "X11EmbedWindowID";

// A 16-byte identifier laid out as the Linux build of the interfaces lays it out.
struct Iid {
  unsigned char b[16];
};
// Each word gives its highest byte first: 0x7A4D811C is shifted by 24, 16, 8 and 0 and stored as
// 7A 4D 81 1C. The cast keeps only the low eight bits of each shift. Being constexpr, it lets the
// table below be built at compile time.
constexpr Iid fazer_iid(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  Iid r{};
  const std::uint32_t w[4] = {a, b, c, d};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) r.b[i * 4 + j] = static_cast<unsigned char>(w[i] >> (24 - 8 * j));
  return r;
}
// Compares 16 raw bytes and must not become a string comparison: FUnknown_iid starts with eight
// zero bytes and would look like an empty text. A null a matches nothing; a non-null one must have
// 16 readable bytes.
inline bool mesmo_iid(const void* a, const Iid& b) { return a && std::memcmp(a, b.b, 16) == 0; }
// For the parameters that take an identifier as const char*. The result points into i and has no
// terminator, so i must outlive its use.
inline const char* ptr(const Iid& i) { return reinterpret_cast<const char*>(i.b); }

// A wrong digit in one of these still compiles; it shows only at run time, when the other side
// answers that it does not know the interface.
inline constexpr Iid FUnknown_iid = fazer_iid(0x00000000, 0x00000000, 0xC0000000, 0x00000046);
inline constexpr Iid IPluginFactory_iid = fazer_iid(0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F);
inline constexpr Iid IPluginBase_iid = fazer_iid(0x22888DDB, 0x156E45AE, 0x8358B348, 0x08190625);
inline constexpr Iid IComponent_iid = fazer_iid(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);
inline constexpr Iid IAudioProcessor_iid = fazer_iid(0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D);
inline constexpr Iid IEditController_iid = fazer_iid(0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E);
inline constexpr Iid IConnectionPoint_iid = fazer_iid(0x70A4156F, 0x6E6E4026, 0x989148BF, 0xAA60D8D1);
inline constexpr Iid IComponentHandler_iid = fazer_iid(0x93A0BEA3, 0x0BD045DB, 0x8E890B0C, 0xC1E46AC6);
inline constexpr Iid IHostApplication_iid = fazer_iid(0x58E595CC, 0xDB2D4969, 0x8B6AAF8C, 0x36A664E5);
inline constexpr Iid IParameterChanges_iid = fazer_iid(0xA4779663, 0x0BB64A56, 0xB44384A8, 0x466FEB9D);
inline constexpr Iid IParamValueQueue_iid = fazer_iid(0x01263A18, 0xED074F6F, 0x98C9D356, 0x4686F9BA);
inline constexpr Iid IBStream_iid = fazer_iid(0xC3BF6EA2, 0x30994752, 0x9B6BF990, 0x1EE33E9B);
inline constexpr Iid IMessage_iid = fazer_iid(0x936F033B, 0xC6C047DB, 0xBB0882F8, 0x13C1E613);
inline constexpr Iid IAttributeList_iid = fazer_iid(0x1E5F0AEB, 0xCC7F4533, 0xA2544011, 0x38AD5EE4);
inline constexpr Iid IPlugView_iid = fazer_iid(0x5BC32507, 0xD06049EA, 0xA6151B52, 0x2B755B29);
inline constexpr Iid IPlugFrame_iid = fazer_iid(0x367FAF01, 0xAFA94693, 0x8D4DA2A0, 0xED0882A3);
inline constexpr Iid IRunLoop_iid = fazer_iid(0x18C35366, 0x97764F1A, 0x9C5B8385, 0x7A871389);
inline constexpr Iid IEventHandler_iid = fazer_iid(0x561E65C9, 0x13A0496F, 0x813A2C35, 0x654D7983);
inline constexpr Iid ITimerHandler_iid = fazer_iid(0x10BDD94F, 0x41424774, 0x821FAD8F, 0xECA72CA9);

// The root of every interface here: its three functions take the first three table entries, and
// those of a derived interface follow. Lifetime goes by reference count, and a successful
// queryInterface hands the caller a reference that it must give back with release().
class FUnknown {
 public:
  virtual tresult queryInterface(const char* iid, void** obj) = 0;
  virtual std::uint32_t addRef() = 0;
  virtual std::uint32_t release() = 0;

 protected:
  // Protected, so deleting through an interface pointer does not compile and release() stays the
  // way to let an object go.
  ~FUnknown() = default;
};

// Enough for the signatures below, which use these types only through pointers.
class IBStream;
class IMessage;
class IAttributeList;
class IComponentHandler;
class IPlugView;
class IPlugFrame;
class IParameterChanges;

// 64 + 256 + 128 + 4 = 452 bytes, with no padding.
struct PFactoryInfo {
  char vendor[64];
  char url[256];
  char email[128];
  std::int32_t flags;
};
static_assert(sizeof(PFactoryInfo) == 452);

struct PClassInfo {
  // Sixteen raw bytes and not text; this is the value to pass to IPluginFactory::createInstance.
  char cid[16];
  std::int32_t cardinality;
  char category[32];
  char name[64];
};
static_assert(sizeof(PClassInfo) == 116);

// Class indices run from 0 to countClasses() - 1. Although createInstance declares cid and iid as
// strings, both are 16-byte identifiers that may contain zeros.
class IPluginFactory : public FUnknown {
 public:
  virtual tresult getFactoryInfo(PFactoryInfo* info) = 0;
  virtual std::int32_t countClasses() = 0;
  virtual tresult getClassInfo(std::int32_t index, PClassInfo* info) = 0;
  virtual tresult createInstance(FIDString cid, FIDString iid, void** obj) = 0;

 protected:
  ~IPluginFactory() = default;
};

// initialize comes before other use of the object and terminate before its last release. The
// context is the host's own object, which the plug-in can query for IHostApplication.
class IPluginBase : public FUnknown {
 public:
  virtual tresult initialize(FUnknown* context) = 0;
  virtual tresult terminate() = 0;

 protected:
  ~IPluginBase() = default;
};

// Three integers, 128 two-byte characters and two more integers: 12 + 256 + 8 = 276.
struct BusInfo {
  std::int32_t mediaType;
  std::int32_t direction;
  std::int32_t channelCount;
  String128 name;
  std::int32_t busType;
  std::uint32_t flags;
};
static_assert(sizeof(BusInfo) == 276);

struct RoutingInfo {
  std::int32_t mediaType;
  std::int32_t busIndex;
  std::int32_t channel;
};

// Does not derive from IAudioProcessor, nor that from this: going from one to the other takes
// queryInterface, as a pointer cast would call through the wrong table.
class IComponent : public IPluginBase {
 public:
  // Writes 16 raw bytes, so the caller's buffer must hold at least that many.
  virtual tresult getControllerClassId(char* classId) = 0;
  virtual tresult setIoMode(std::int32_t mode) = 0;
  virtual std::int32_t getBusCount(std::int32_t type, std::int32_t dir) = 0;
  virtual tresult getBusInfo(std::int32_t type, std::int32_t dir, std::int32_t index, BusInfo& bus) = 0;
  virtual tresult getRoutingInfo(RoutingInfo& inInfo, RoutingInfo& outInfo) = 0;
  virtual tresult activateBus(std::int32_t type, std::int32_t dir, std::int32_t index, TBool state) = 0;
  virtual tresult setActive(TBool state) = 0;
  virtual tresult setState(IBStream* state) = 0;
  virtual tresult getState(IBStream* state) = 0;

 protected:
  ~IComponent() = default;
};

// The three integers take 12 bytes, and 4 bytes of padding align the double at offset 16.
// maxSamplesPerBlock is the upper limit for numSamples in the later process calls.
struct ProcessSetup {
  std::int32_t processMode;
  std::int32_t symbolicSampleSize;
  std::int32_t maxSamplesPerBlock;
  double sampleRate;
};
static_assert(sizeof(ProcessSetup) == 24);

// One bus: channelBuffers32 and channelBuffers64 are the same pointer seen in two ways, and
// symbolicSampleSize in ProcessData says which one applies. Four bytes of padding follow
// numChannels.
struct AudioBusBuffers {
  std::int32_t numChannels;
  std::uint64_t silenceFlags;
  union {
    float** channelBuffers32;
    double** channelBuffers64;
  };
};
static_assert(sizeof(AudioBusBuffers) == 24);

// Five integers, 4 bytes of padding and seven pointers make 80 bytes. numInputs and numOutputs
// count buses, not channels: one stereo input is numInputs 1 with inputs[0].numChannels 2.
struct ProcessData {
  std::int32_t processMode;
  std::int32_t symbolicSampleSize;
  std::int32_t numSamples;
  std::int32_t numInputs;
  std::int32_t numOutputs;
  AudioBusBuffers* inputs;
  AudioBusBuffers* outputs;
  IParameterChanges* inputParameterChanges;
  IParameterChanges* outputParameterChanges;
  void* inputEvents;     // IEventList*, never given by this host
  void* outputEvents;    // IEventList*
  void* processContext;  // ProcessContext*
};
static_assert(sizeof(ProcessData) == 80);

// The order matters: arrangements and setupProcessing while the component is inactive, then
// setActive(1), setProcessing(1) and the process calls, and the reverse to stop.
class IAudioProcessor : public FUnknown {
 public:
  // A plug-in may refuse the proposal and keep its own layout, so the channel counts have to be
  // read back before buffers are sized.
  virtual tresult setBusArrangements(SpeakerArrangement* inputs, std::int32_t numIns,
                                     SpeakerArrangement* outputs, std::int32_t numOuts) = 0;
  virtual tresult getBusArrangement(std::int32_t dir, std::int32_t index, SpeakerArrangement& arr) = 0;
  virtual tresult canProcessSampleSize(std::int32_t symbolicSampleSize) = 0;
  // The value can change during use; the plug-in announces that with kLatencyChanged.
  virtual std::uint32_t getLatencySamples() = 0;
  virtual tresult setupProcessing(ProcessSetup& setup) = 0;
  virtual tresult setProcessing(TBool state) = 0;
  virtual tresult process(ProcessData& data) = 0;
  virtual std::uint32_t getTailSamples() = 0;

 protected:
  ~IAudioProcessor() = default;
};

// The id, three texts of 256 bytes and stepCount end at offset 776, a multiple of 8, so the double
// needs no padding.
struct ParameterInfo {
  ParamID id;
  String128 title;
  String128 shortTitle;
  String128 units;
  std::int32_t stepCount;
  ParamValue defaultNormalizedValue;
  std::int32_t unitId;
  std::int32_t flags;
};
static_assert(sizeof(ParameterInfo) == 792);

class IEditController : public IPluginBase {
 public:
  // Takes the state saved by the component, to bring the controller's parameters in line with it;
  // setState and getState deal with the controller's own data.
  virtual tresult setComponentState(IBStream* state) = 0;
  // Same signature as in IComponent: a class that derives from both has one override serving both
  // tables.
  virtual tresult setState(IBStream* state) = 0;
  virtual tresult getState(IBStream* state) = 0;
  virtual std::int32_t getParameterCount() = 0;
  virtual tresult getParameterInfo(std::int32_t paramIndex, ParameterInfo& info) = 0;
  // The text goes into a String128, so the buffer needs room for 128 characters.
  virtual tresult getParamStringByValue(ParamID id, ParamValue valueNormalized, char16* string) = 0;
  virtual tresult getParamValueByString(ParamID id, char16* string, ParamValue& valueNormalized) = 0;
  virtual ParamValue normalizedParamToPlain(ParamID id, ParamValue valueNormalized) = 0;
  virtual ParamValue plainParamToNormalized(ParamID id, ParamValue plainValue) = 0;
  virtual ParamValue getParamNormalized(ParamID id) = 0;
  virtual tresult setParamNormalized(ParamID id, ParamValue value) = 0;
  virtual tresult setComponentHandler(IComponentHandler* handler) = 0;
  // The caller owns the returned view and must release it; null means there is no such view.
  virtual IPlugView* createView(FIDString name) = 0;

 protected:
  ~IEditController() = default;
};

// Links component and controller when they are separate objects: each is connected to the other,
// and both links are undone before the objects are terminated.
class IConnectionPoint : public FUnknown {
 public:
  virtual tresult connect(IConnectionPoint* other) = 0;
  virtual tresult disconnect(IConnectionPoint* other) = 0;
  virtual tresult notify(IMessage* message) = 0;

 protected:
  ~IConnectionPoint() = default;
};

class IHostApplication : public FUnknown {
 public:
  virtual tresult getName(char16* name) = 0;  // String128
  virtual tresult createInstance(char* cid, char* iid, void** obj) = 0;

 protected:
  ~IHostApplication() = default;
};

// Calls from the controller to the host. One gesture is beginEdit, any number of performEdit and
// endEdit, all with the same id.
class IComponentHandler : public FUnknown {
 public:
  virtual tresult beginEdit(ParamID id) = 0;
  virtual tresult performEdit(ParamID id, ParamValue valueNormalized) = 0;
  virtual tresult endEdit(ParamID id) = 0;
  virtual tresult restartComponent(std::int32_t flags) = 0;

 protected:
  ~IComponentHandler() = default;
};

// References in the published signatures are pointers in the binary interface; the host's
// objects take them as pointers so that they can check for null.
class IParamValueQueue : public FUnknown {
 public:
  virtual ParamID getParameterId() = 0;
  virtual std::int32_t getPointCount() = 0;
  // Indices run from 0 to getPointCount() - 1, and offsets count from the start of the block: 256
  // in a block of 512 is halfway through.
  virtual tresult getPoint(std::int32_t index, std::int32_t* sampleOffset, ParamValue* value) = 0;
  virtual tresult addPoint(std::int32_t sampleOffset, ParamValue value, std::int32_t* index) = 0;

 protected:
  ~IParamValueQueue() = default;
};

// One queue for each parameter that changes in the block, not one for each parameter of the
// plug-in.
class IParameterChanges : public FUnknown {
 public:
  virtual std::int32_t getParameterCount() = 0;
  virtual IParamValueQueue* getParameterData(std::int32_t index) = 0;
  virtual IParamValueQueue* addParameterData(const ParamID* id, std::int32_t* index) = 0;

 protected:
  ~IParameterChanges() = default;
};

// Positions have 64 bits but byte counts only 32, so large data needs several calls. Compare the
// count moved with the one asked for, as a read near the end can give less.
class IBStream : public FUnknown {
 public:
  virtual tresult read(void* buffer, std::int32_t numBytes, std::int32_t* numBytesRead) = 0;
  virtual tresult write(void* buffer, std::int32_t numBytes, std::int32_t* numBytesWritten) = 0;
  virtual tresult seek(std::int64_t pos, std::int32_t mode, std::int64_t* result) = 0;
  virtual tresult tell(std::int64_t* pos) = 0;

 protected:
  ~IBStream() = default;
};

class IAttributeList : public FUnknown {
 public:
  using AttrID = const char*;
  virtual tresult setInt(AttrID id, std::int64_t value) = 0;
  virtual tresult getInt(AttrID id, std::int64_t* value) = 0;
  virtual tresult setFloat(AttrID id, double value) = 0;
  virtual tresult getFloat(AttrID id, double* value) = 0;
  virtual tresult setString(AttrID id, const char16* string) = 0;
  // The size is in bytes, not characters: a String128 is 256.
  virtual tresult getString(AttrID id, char16* string, std::uint32_t sizeInBytes) = 0;
  virtual tresult setBinary(AttrID id, const void* data, std::uint32_t sizeInBytes) = 0;
  // Hands out a pointer to the list's own storage instead of a copy, so it must not be freed or
  // kept beyond the list.
  virtual tresult getBinary(AttrID id, const void** data, std::uint32_t* sizeInBytes) = 0;

 protected:
  ~IAttributeList() = default;
};

class IMessage : public FUnknown {
 public:
  virtual FIDString getMessageID() = 0;
  virtual void setMessageID(FIDString id) = 0;
  virtual IAttributeList* getAttributes() = 0;

 protected:
  ~IMessage() = default;
};

// Edges and not a size: the width is right - left and the height bottom - top.
struct ViewRect {
  std::int32_t left, top, right, bottom;
};

// setFrame normally precedes attached, so the editor can reach the run loop as it opens; removed
// must come before the parent window goes and the view is released.
class IPlugView : public FUnknown {
 public:
  virtual tresult isPlatformTypeSupported(FIDString type) = 0;
  virtual tresult attached(void* parent, FIDString type) = 0;
  virtual tresult removed() = 0;
  virtual tresult onWheel(float distance) = 0;
  virtual tresult onKeyDown(char16 key, std::int16_t keyCode, std::int16_t modifiers) = 0;
  virtual tresult onKeyUp(char16 key, std::int16_t keyCode, std::int16_t modifiers) = 0;
  virtual tresult getSize(ViewRect* size) = 0;
  virtual tresult onSize(ViewRect* newSize) = 0;
  virtual tresult onFocus(TBool state) = 0;
  virtual tresult setFrame(IPlugFrame* frame) = 0;
  // The answer is a tresult: yes is kResultTrue, which is 0, so using it directly as a condition
  // would invert it.
  virtual tresult canResize() = 0;
  virtual tresult checkSizeConstraint(ViewRect* rect) = 0;

 protected:
  ~IPlugView() = default;
};

class IPlugFrame : public FUnknown {
 public:
  // A request from the plug-in: the host resizes its window and then confirms with onSize on the
  // view.
  virtual tresult resizeView(IPlugView* view, ViewRect* newSize) = 0;

 protected:
  ~IPlugFrame() = default;
};

// The Linux run loop that editors reach through their frame.
class IEventHandler : public FUnknown {
 public:
  // The descriptor is passed along because one handler may watch several.
  virtual void onFDIsSet(FileDescriptor fd) = 0;

 protected:
  ~IEventHandler() = default;
};

class ITimerHandler : public FUnknown {
 public:
  // No argument tells which timer fired, so a handler registered for two cannot tell them apart.
  virtual void onTimer() = 0;

 protected:
  ~ITimerHandler() = default;
};

// Removal goes by handler pointer alone, so the same pointer must be given back, and before the
// handler is destroyed.
class IRunLoop : public FUnknown {
 public:
  virtual tresult registerEventHandler(IEventHandler* handler, FileDescriptor fd) = 0;
  virtual tresult unregisterEventHandler(IEventHandler* handler) = 0;
  virtual tresult registerTimer(ITimerHandler* handler, TimerInterval milliseconds) = 0;
  virtual tresult unregisterTimer(ITimerHandler* handler) = 0;

 protected:
  ~IRunLoop() = default;
};

// Module entry points of a Linux binary.
using ModuleEntryFn = bool (*)(void*);
using ModuleExitFn = bool (*)();
using GetPluginFactoryFn = IPluginFactory* (*)();

}  // namespace qz::plugins::vst3
