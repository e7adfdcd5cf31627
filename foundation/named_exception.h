// NamedException: base of the exceptions that end a constructor, a thread
// start, a module set-up or a configuration load. It carries the name of the
// thrown class together with a message; what() returns the message. The
// subclasses below add no member: each passes its own class name.
#pragma once

#include <exception>
#include <string>

class NamedException : public std::exception {
 public:
  NamedException(const char* name, const char* message)
      : name_(name), message_(message), what_(message_) {}
  NamedException(const char* name, const std::string& message)
      : NamedException(name, message.c_str()) {}
  ~NamedException() override = default;

  const char* what() const noexcept override { return what_.c_str(); }

  const std::string& name() const { return name_; }
  const std::string& message() const { return message_; }

 private:
  std::string name_;
  std::string message_;
  std::string what_;
};

// Declares a NamedException subclass built from one message text.
#define NIMB_NAMED_EXCEPTION(Class, Base)                                         \
  class Class : public Base {                                                     \
   public:                                                                        \
    explicit Class(const std::string& message) : Base(#Class, message.c_str()) {} \
    explicit Class(const char* message) : Base(#Class, message) {}                \
                                                                                  \
   protected:                                                                     \
    Class(const char* name, const char* message) : Base(name, message) {}         \
  }

// Configuration errors (typed settings, loading, logger, audit log, NICs).
NIMB_NAMED_EXCEPTION(InvalidConfigException, NamedException);
// A module failed during set-up.
NIMB_NAMED_EXCEPTION(ModuleInitException, NamedException);
// A thread could not be started.
NIMB_NAMED_EXCEPTION(PThreadCreateException, NamedException);
// Waiting for a module thread to end failed.
NIMB_NAMED_EXCEPTION(PThreadException, NamedException);
// A fatal signal turned into an exception by the thread base.
NIMB_NAMED_EXCEPTION(SignalException, NamedException);
// A command was interrupted.
NIMB_NAMED_EXCEPTION(CmdInterruptedException, NamedException);
// Any socket failure that none of the subclasses covers.
NIMB_NAMED_EXCEPTION(SocketException, NamedException);
// Host resolution, connecting, creating a socket pair.
NIMB_NAMED_EXCEPTION(SocketConnectException, SocketException);
// A receive wait that expired.
NIMB_NAMED_EXCEPTION(SocketTimeoutException, SocketException);
// The peer closed the stream, or a receive failed.
NIMB_NAMED_EXCEPTION(SocketDisconnectException, SocketException);
// A signal interrupted the wait for incoming data.
NIMB_NAMED_EXCEPTION(SocketInterruptedPollException, SocketException);

#undef NIMB_NAMED_EXCEPTION
