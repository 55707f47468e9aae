#pragma once

// The chunk-file machinery shared by the engine family (TKZ5) and the analysis family (NPW).
//
// Both families store trees of tagged, sized, named records in the same two framings (streamed: every
// header carries the chunk's own length; indexed: every header carries the position and size of the
// chunk's copy in a separate data file, and the name follows the body). They differ only in a handful of
// details, which each family states in a traits structure handed to the templates below:
//
//   using Chunk, Array, Stream, EmptyChunk,             the family's own classes
//         DummyChunk, SkipChunk, Factory;
//   using Offset;                                       int64_t (engine) or int32_t (analysis)
//   using Name;                                         FixedChunkName<260> or HeapChunkName
//   static constexpr bool kNullNameKeepsName;           SetName(nullptr) keeps the name (else empties)
//   static constexpr bool kEmptyStoredNameClears;       ReadName of length 0 empties the name (else keeps)
//   static constexpr bool kArrayReadEndsAtChunkEnd;     a streamed array read leaves the stream at its end
//   static constexpr bool kSignedLengths;               stored text lengths are signed (0 or less: absent)
//                                                       or unsigned (0: absent; any other is a length)
//   static Chunk* Invoke(Factory, uint32_t tag);        calls a registered factory
//   static void ApplySaveOption(Stream&, int option);   stores Save's option in the stream
//   static const FactoryNode<Factory>* FindFactory(uint32_t tag);
//
// The family classes (TKZ5::CChunk, NPW::CChunk, ...) derive from these templates, so the virtual
// operations keep one order in both families and derived chunk classes override them by name.
//
// Bounded reading: a stream knows the real size of its file and the end of the chunk being read. Every
// read is all-or-nothing: a read that would cross the end of the innermost chunk or of the file moves
// nothing, leaves the destination untouched and marks the stream failed. Chunk reads check each header
// against the enclosing chunk and the file before trusting it, and a chunk whose read failed is not kept
// in a tree.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace tkz::chunk {

// A tag is four characters; the first character is the lowest byte, so the tag reads in file order.
constexpr uint32_t MakeTag(const char (&text)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
         (static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24);
}

// The four characters of a tag as text (for messages and tests).
std::string TagText(uint32_t tag);

// Paths of chunks are at most this long, terminator included.
inline constexpr size_t kMaxChunkPath = 1024;

// Escapes a chunk name for use in a file path: every byte outside 'a'..'z' becomes "%<value>%", the
// value being the byte taken as a signed 8-bit number ("Abc_1" -> "%65%bc%95%%49%", 0xE9 -> "%-23%").
std::string EncodeChunkNameText(std::string_view name);
// The inverse: "%<digits>%" becomes the byte of that value (modulo 256); a percent sign that is the last
// character, or that does not open a well-formed group of at most 511 characters, is copied unchanged.
std::string DecodeChunkNameText(std::string_view text);
// The same as new C strings from malloc (the caller frees them with free()); null for a null text.
char* EncodeChunkNameAlloc(const char* name);
char* DecodeChunkNameAlloc(const char* text);

// Name kept inside the chunk: at most Capacity characters, longer texts are cut.
template <size_t Capacity>
class FixedChunkName {
 public:
  static constexpr size_t kCapacity = Capacity;
  FixedChunkName() { text_[0] = '\0'; }
  const char* Get() const { return text_; }
  void Assign(const char* text, size_t length) {
    if (length > Capacity) length = Capacity;
    std::memmove(text_, text, length);
    text_[length] = '\0';
  }
  void Clear() { text_[0] = '\0'; }

 private:
  char text_[Capacity + 1];
};

// Name kept on the heap (malloc), never absent: an empty name is the empty string.
class HeapChunkName {
 public:
  static constexpr size_t kCapacity = SIZE_MAX;
  HeapChunkName();
  ~HeapChunkName();
  HeapChunkName(const HeapChunkName&) = delete;
  HeapChunkName& operator=(const HeapChunkName&) = delete;
  const char* Get() const { return text_ ? text_ : ""; }
  void Assign(const char* text, size_t length);
  void Clear();

 private:
  char* text_ = nullptr;
};

// One registration of the tag registry: a factory and its tag. The list order is the registration
// order; the first node of a tag is the one used.
template <class Factory>
struct FactoryNode {
  Factory factory;
  uint32_t tag;
  FactoryNode* next;
};

// A registry whose order is fixed by a table of known tags, so that it does not depend on the order in
// which static initialisers of different files run. The table's factories start empty and are filled
// by registrations; tags outside the table are linked after it in registration order. The object is
// constant-initialised, so registrations from any file's static initialisers find it ready.
template <class Factory, size_t N>
class FactoryRegistry {
 public:
  using Node = FactoryNode<Factory>;

  constexpr explicit FactoryRegistry(const uint32_t (&tags)[N]) {
    for (size_t i = 0; i < N; ++i) table_[i] = Node{nullptr, tags[i], nullptr};
  }

  // Fills the table slot of the tag (when still empty) or links the caller's static node at the tail.
  Node* Register(Node* node, uint32_t tag, Factory factory) {
    for (Node& slot : table_) {
      if (slot.tag == tag) {
        if (slot.factory == nullptr) slot.factory = factory;  // the first registration wins
        if (node != nullptr) *node = Node{factory, tag, nullptr};
        return node;
      }
    }
    if (node == nullptr) return nullptr;
    *node = Node{factory, tag, nullptr};
    if (tail_ == nullptr) {
      head_ = node;
    } else {
      tail_->next = node;
    }
    tail_ = node;
    return node;
  }

  // The first node with the tag that has a factory, or null.
  const Node* Find(uint32_t tag) const {
    for (const Node& slot : table_) {
      if (slot.tag == tag) return slot.factory != nullptr ? &slot : nullptr;
    }
    for (const Node* node = head_; node != nullptr; node = node->next) {
      if (node->tag == tag && node->factory != nullptr) return node;
    }
    return nullptr;
  }

  static constexpr size_t TableSize() { return N; }
  uint32_t TableTag(size_t index) const { return index < N ? table_[index].tag : 0; }

 private:
  Node table_[N]{};
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
};

// ------------------------------------------------------------------------------------------------
// Stream

// The last serial given to a stream (see GetSerial).
inline std::atomic<uint64_t> lastStreamSerial{0};

template <class F>
class BasicChunkStream {
 public:
  using Chunk = typename F::Chunk;
  using Stream = typename F::Stream;

  // A stream over an open file (not owned) at a start position; without a file the position is 0 and
  // every read and write does nothing.
  BasicChunkStream(FILE* file, int64_t start);
  ~BasicChunkStream() = default;
  BasicChunkStream(const BasicChunkStream&) = delete;
  BasicChunkStream& operator=(const BasicChunkStream&) = delete;

  FILE* GetFile() const { return file_; }
  bool IsOpen() const { return file_ != nullptr; }
  // Tells this stream over this file from every other one the process has made, even one made later
  // at the same address over a recycled file handle (for those who keep what they read from it).
  uint64_t GetSerial() const { return serial_; }
  int64_t GetPosition() const { return position_; }
  // Sets the position and, with a file, moves the file there.
  void Seek(int64_t position);
  bool IsIndexed() const { return indexed != 0; }

  // Reading by position: from now on the stream reads the source's file at its own position with
  // pread, through windows of the caller's buffer (windowCount windows of windowBytes, the least
  // recently used one refilled on a miss), and never moves the file's position or touches its stdio
  // buffer. Several such streams therefore read one open file at once, each on its own thread, with no
  // lock; the source and the file stay the caller's to keep open. The stream takes the source's serial
  // (what it reads is that file's content) and its known size, and writes nothing. Windows already
  // filled from the same file are kept. False, and the stream has no file, when the file has no
  // descriptor or the buffer is too small for one window.
  bool ReadByPosition(const BasicChunkStream& source, uint8_t* buffer, size_t windowBytes, int windowCount);
  bool ReadsByPosition() const { return descriptor_ >= 0; }

  // Raw transfers: each moves n bytes or, for reads, nothing at all when fewer than n bytes are left
  // before the innermost chunk end or the file end. They return the bytes moved (0 without a file).
  size_t ReadBytes(void* destination, size_t n);
  size_t WriteBytes(const void* source, size_t n);

  // Fixed-size values, little-endian (the native order of the platform).
  template <class T>
  size_t Read8(T& value) { return ReadValue<T, 1>(value); }
  template <class T>
  size_t Read16(T& value) { return ReadValue<T, 2>(value); }
  template <class T>
  size_t Read32(T& value) { return ReadValue<T, 4>(value); }
  template <class T>
  size_t Read64(T& value) { return ReadValue<T, 8>(value); }
  template <class T>
  size_t Write8(T value) { return WriteValue<T, 1>(value); }
  template <class T>
  size_t Write16(T value) { return WriteValue<T, 2>(value); }
  template <class T>
  size_t Write32(T value) { return WriteValue<T, 4>(value); }
  template <class T>
  size_t Write64(T value) { return WriteValue<T, 8>(value); }
  size_t ReadFloat(float& value) { return Read32(value); }
  size_t WriteFloat(float value) { return Write32(value); }
  size_t ReadDouble(double& value) { return Read64(value); }
  size_t WriteDouble(double value) { return Write64(value); }

  // Arrays of n values of 2, 4 or 16 bytes (n counts values, not bytes).
  size_t Read16Array(void* values, size_t n) { return ReadArray(values, n, 2); }
  size_t Write16Array(const void* values, size_t n) { return WriteArray(values, n, 2); }
  size_t Read32Array(void* values, size_t n) { return ReadArray(values, n, 4); }
  size_t Write32Array(const void* values, size_t n) { return WriteArray(values, n, 4); }
  size_t ReadFloats(float* values, size_t n) { return ReadArray(values, n, 4); }
  size_t WriteFloats(const float* values, size_t n) { return WriteArray(values, n, 4); }
  size_t ReadRecords16(void* records, size_t n) { return ReadArray(records, n, 16); }
  size_t WriteRecords16(const void* records, size_t n) { return WriteArray(records, n, 16); }

  // Length-prefixed text: uint32 length, then the characters without terminator.
  size_t WriteString(const char* text);
  size_t WriteText(const std::string& text) { return WriteString(text.c_str()); }
  // Into a caller's buffer: a length below 1 leaves the buffer untouched; otherwise at most
  // capacity - 1 characters are kept and terminated (the rest of a longer text is passed over, so the
  // stream stays at the next field). Returns the bytes consumed.
  size_t ReadString(char* buffer, size_t capacity);
  // As a new malloc'd text (the caller frees it): a length of 0 or less gives null and returns 4;
  // otherwise returns 4 + length. A length past the chunk or file end gives null (stream failed).
  size_t ReadString(char** text);
  // Into a std::string: a length of 0 or less gives the empty text.
  size_t ReadText(std::string& text);
  // A stored text length (uint32 in the file), as the family reads it: signed lengths of 0 or less
  // mean no text; unsigned ones are all lengths (0 meaning no text). A length the stream cannot
  // supply is the caller's to refuse. Returns the bytes read.
  size_t ReadLength(int64_t& length);

  // --- Bounded reading -------------------------------------------------------------------------
  // Bytes left before the end of the innermost chunk being read, or before the end of the file.
  uint64_t Remaining();
  // Whether n more bytes can be read (false without a file). A pure query.
  bool CanRead(uint64_t n) { return file_ != nullptr && n <= Remaining(); }
  // As CanRead, but a false result also marks the stream failed: the chunk being read is then reported
  // as corrupt and is not kept in its tree. Body readers call it before trusting a stored count, e.g.
  // `if (!stream.Require(uint64_t(count) * 4)) return 1;`.
  bool Require(uint64_t n) {
    if (CanRead(n)) return true;
    MarkFailed();
    return false;
  }
  // The failure mark: set by a refused read, an impossible header or Require; cleared by ClearFailure.
  // Chunk reads report a failure inside them by their result and the mark.
  bool HasFailed() const { return failed_; }
  void MarkFailed() { failed_ = true; }
  void ClearFailure() { failed_ = false; }
  // The write failure mark: set by a write that moved fewer bytes than asked and by a seek the file
  // refused; also true while the file's own error flag is set (a buffered write that failed when the
  // buffer went out). Never cleared for the stream's file: a chunk write ends with 1 once it is set,
  // and whoever writes a file checks it, with the flush and the close, before calling the file good.
  bool HasWriteFailed() const { return writeFailed_ || (file_ != nullptr && std::ferror(file_) != 0); }
  // The innermost chunk end (INT64_MAX when none) and the real size of the file.
  int64_t GetLimit() const { return limit_; }
  int64_t GetFileSize() const { return fileSize_; }

  // Sets a read limit for the lifetime of the object (never beyond the enclosing one), then restores it.
  class LimitScope {
   public:
    LimitScope(BasicChunkStream& stream, int64_t end) : stream_(stream), saved_(stream.limit_) {
      if (end < stream.limit_) stream.limit_ = end;
    }
    ~LimitScope() { stream_.limit_ = saved_; }
    LimitScope(const LimitScope&) = delete;
    LimitScope& operator=(const LimitScope&) = delete;

   private:
    BasicChunkStream& stream_;
    int64_t saved_;
  };

  // The deepest nesting of chunks that a read accepts.
  static constexpr int kMaxNesting = 256;

  // Runs a chunk read with its own failure mark: returns whether anything inside failed and leaves the
  // mark set when it did (so an enclosing read sees it too).
  class FailureScope {
   public:
    explicit FailureScope(BasicChunkStream& stream) : stream_(stream), outer_(stream.failed_) {
      stream.failed_ = false;
      // Chunks nested deeper than any real tree are taken as corrupt (reading them would recurse
      // without bound).
      if (++stream.depth_ > kMaxNesting) stream.failed_ = true;
    }
    ~FailureScope() {
      --stream_.depth_;
      stream_.failed_ = stream_.failed_ || outer_;
    }
    bool Failed() const { return stream_.failed_; }
    FailureScope(const FailureScope&) = delete;
    FailureScope& operator=(const FailureScope&) = delete;

   private:
    BasicChunkStream& stream_;
    bool outer_;
  };

  // --- Chunk-level operations -------------------------------------------------------------------
  // A new chunk of the class registered for the tag of the header at the current position, or null
  // (unregistered tag, or no header there). The position is the same afterwards.
  Chunk* CreateNextChunk();
  // Steps over the chunk at the current position (streamed files). Returns 0; an impossible header
  // marks the stream failed.
  int SkipChunk();
  // Copies the chunk at the source's current position, header included, byte for byte to this stream;
  // the source ends just after it. Returns 0, or 1 (nothing written) when the source header is
  // impossible (size below a header, or past the source file's end).
  int CopyChunkFrom(Stream& source);
  // Where the bytes of the chunk whose header is at the current position lie: from the position (or,
  // in an indexed stream, from the stored offset) for the stored size. False when that header cannot
  // be read, its size is below a header or the bytes run past the file. The position is unchanged.
  bool LocateChunk(int64_t& start, uint32_t& size);

  // Size of a header in this stream's framing: 8 streamed, offset + tag + size indexed.
  size_t HeaderSize() const;

  // 1 = indexed framing (offset, tag, size; name after the body).
  int32_t indexed = 0;

 protected:
  void ResetCore(FILE* file, int64_t start);

 private:
  template <class T, size_t Bytes>
  size_t ReadValue(T& value) {
    static_assert(sizeof(T) == Bytes && std::is_trivially_copyable_v<T>, "value of the wrong width");
    return ReadBytes(&value, Bytes);
  }
  template <class T, size_t Bytes>
  size_t WriteValue(T value) {
    static_assert(sizeof(T) == Bytes && std::is_trivially_copyable_v<T>, "value of the wrong width");
    return WriteBytes(&value, Bytes);
  }
  size_t ReadArray(void* values, size_t n, size_t width);
  // Whether n more bytes are there to read, measuring the file again when it may have grown.
  bool HasBytes(uint64_t n);
  size_t WriteArray(const void* values, size_t n, size_t width);
  int64_t MeasureFile();
  // ReadBytes of a stream reading by position: the bytes moved.
  size_t ReadAtPosition(uint8_t* destination, size_t n);

  int64_t position_ = 0;
  FILE* file_ = nullptr;
  uint64_t serial_ = 0;
  int64_t fileSize_ = 0;
  int64_t limit_ = INT64_MAX;
  bool failed_ = false;
  bool writeFailed_ = false;
  int depth_ = 0;

  // Reading by position: the file's descriptor (-1: the stream reads through the FILE), and the windows
  // of file bytes [begin, end) kept in the caller's buffer, each with when it was last used.
  struct ReadWindow {
    int64_t begin = 0;
    int64_t end = 0;
    uint64_t used = 0;
  };
  static constexpr int kMaxReadWindows = 8;
  int descriptor_ = -1;
  uint8_t* windowBytes_ = nullptr;
  size_t windowSize_ = 0;
  int windowCount_ = 0;
  uint64_t windowClock_ = 0;
  ReadWindow windows_[kMaxReadWindows];
};

// ------------------------------------------------------------------------------------------------
// Chunk

template <class F>
class BasicChunk {
 public:
  using Chunk = typename F::Chunk;
  using Array = typename F::Array;
  using Stream = typename F::Stream;
  using Offset = typename F::Offset;

  explicit BasicChunk(uint32_t tag);
  BasicChunk(const BasicChunk&) = delete;
  BasicChunk& operator=(const BasicChunk&) = delete;

  // Virtual operations, in the order every chunk class of both families keeps.
  virtual ~BasicChunk() = default;                  // 0
  virtual int Write(Stream& stream);                // 1: header, body, framing; 1 when a write failed
  virtual int PostWrite(Stream& stream);            // 2: hook after an indexed array's children
  virtual int Read(Stream& stream);                 // 3: header, body, framing; 1 when corrupt
  virtual int PostRead(Stream& stream);             // 4: hook after the body (and children)
  virtual int ReadName(Stream& stream);             // 5: uint32 length, then the characters
  virtual int WriteName(Stream& stream);            // 6: uint32 length, then the characters
  virtual int Save(int option = 0);                 // 7: base: clears the modified flag
  virtual bool IsDeleted();                         // 8
  virtual bool IsModified();                        // 9: modified or deleted
  virtual void SetModified(int flag);               // 10
  virtual void SetParent(Array* parent);            // 11
  virtual Array* GetParent();                       // 12
  virtual int WriteBody(Stream& stream);            // 13: the class's own content
  virtual int ReadBody(Stream& stream);             // 14

  // Offset -1, no source stream, flags 0, no parent, name "default"; tag and size stay.
  void Reset();
  const char* GetName() const { return name_.Get(); }
  // Engine family: null keeps the name; analysis family: null gives the empty name. Returns the name.
  const char* SetName(const char* text);
  // Header in the stream's framing (streamed: the offset becomes the stream position).
  void ReadHeader(Stream& stream);
  void WriteHeader(Stream& stream);
  // The file path of the chunk (see BuildPathText); returns the length, or -1 (and an empty buffer)
  // when the path does not fit kMaxChunkPath.
  int BuildPath(char* buffer);
  // Root: its name and "/". Inside its parent's stream (offset > 0): the parent's path without its
  // trailing separator. Otherwise: the parent's path, the escaped name and "/".
  std::string BuildPathText();
  void SetDeleted(int flag) { deleted = flag; }
  void ClearSeparateFlag() { separate = 0; }

  uint32_t tag;
  uint32_t size = 0;       // streamed: whole chunk with header; indexed: size of the copy in the data
  Offset offset = -1;      // streamed: position of the header; indexed: position of the copy; -1 none
  Array* parent = nullptr; // not owned
  int32_t deleted = 0;     // dropped at the next streamed write of the parent
  int32_t modified = 0;
  int32_t separate = 0;    // arrays: the children live in the array's own ".dat" file
  Stream* sourceStream = nullptr;  // not owned: where placeholder children are copied from

 protected:
  // Reads the streamed header, checks it against the enclosing chunk and the file; false when the
  // header is impossible (the stream is then marked failed).
  bool ReadCheckedHeader(Stream& stream);
  // Reads a stored name of `length` characters (already read) into a std::string; false when the
  // characters are not there.
  static bool ReadNameText(Stream& stream, int64_t length, std::string& text);

  typename F::Name name_;
};

// ------------------------------------------------------------------------------------------------
// Array

template <class F>
class BasicChunkArray : public F::Chunk {
 public:
  using Chunk = typename F::Chunk;
  using Array = typename F::Array;
  using Stream = typename F::Stream;
  using EmptyChunk = typename F::EmptyChunk;

  BasicChunkArray(uint32_t tag, int ownsChildren, int capacity, int growthStep);
  ~BasicChunkArray() override;

  int Write(Stream& stream) override;
  int Read(Stream& stream) override;
  int Save(int option = 0) override;
  bool IsDeleted() override;
  bool IsModified() override;
  virtual int AddChild(Chunk* child);     // 15: the child's index, or -1 when the list cannot grow
  virtual int RemoveChild(int index);     // 16: deletes the child; 0, or 2 for a bad index

  Chunk* FindChild(const char* name) const;
  int IndexOfChild(const Chunk* child) const;
  bool IsChildNamed(int index, const char* name) const;
  Chunk* GetChild(int index) const { return index >= 0 && index < count ? children[index] : nullptr; }
  int GetChildCount() const { return count; }
  // The item count of the child array with that name (0 when there is none), and its item at index.
  int GetChildCount(const char* arrayName) const;
  Chunk* GetChildItem(const char* arrayName, int index) const;
  // Capacity n (never below the count, so no child is lost); the list is resized when n > 0.
  void SetCapacity(int n);
  // Whether a streamed write can copy every placeholder in the tree (each needs a source stream with
  // a sound chunk header at the placeholder's offset). A streamed write that cannot returns 1 before
  // writing anything.
  bool CanWriteStreamed();
  // With the separate flag: a new stream over the array's own ".dat" file (caller closes the file and
  // deletes the stream); null when the flag is clear or the file does not open.
  Stream* OpenSeparateStream();
  // The ".dat" path of Save; empty when the path is out of limits.
  std::string SeparateFilePath();
  // Write with the children stored inline whatever the separate flag says: the file then holds
  // separate flag 0 and reads back whole, while the array keeps its own flag. Save writes the ".dat"
  // file this way (its children would otherwise be stored nowhere).
  int WriteInline(Stream& stream);

  int32_t placeholder = 0;      // children are held as placeholders pointing into a data stream
  Chunk** children = nullptr;   // malloc'd list
  int32_t count = 0;
  int32_t capacity = 0;
  int32_t growthStep = 4;
  int32_t ownsChildren = 1;

 protected:
  // Reads the children of a streamed or indexed array; false when the input is corrupt.
  bool ReadStreamedChildren(Stream& stream, int64_t end);
  bool ReadIndexedChildren(Stream& stream);
  // Empties the list before a read fills it (deleting the children the array owns).
  void DropChildren();
  // Takes a freshly read child; deletes it (false) when the list cannot grow.
  bool AdoptChild(Chunk* child);
  int WriteStreamedChildren(Stream& stream);
  bool CanWriteStreamedFrom(Stream* source);
};

// ------------------------------------------------------------------------------------------------
// Auxiliary chunks

// Reads or writes only a header: used to look at the next header and to step over chunks.
template <class F>
class BasicDummyChunk : public F::Chunk {
 public:
  using Stream = typename F::Stream;
  BasicDummyChunk() : F::Chunk(0) {}
  int Write(Stream& stream) override {
    this->WriteHeader(stream);
    return 0;
  }
  int Read(Stream& stream) override {
    this->ReadHeader(stream);
    this->PostRead(stream);
    return 0;
  }
};

// Steps over a chunk: the ordinary read with an empty body; writing moves to the chunk's end.
template <class F>
class BasicSkipChunk : public F::Chunk {
 public:
  using Stream = typename F::Stream;
  BasicSkipChunk() : F::Chunk(0) {}
  int WriteBody(Stream& stream) override {
    stream.Seek(static_cast<int64_t>(this->offset) + this->size);
    return 0;
  }
};

}  // namespace tkz::chunk
