// What became of one step of a conversation (a command, a file, a batch), in the words every
// part of both programs uses: the step was done, the file failed but the stream is still in
// step so the next may follow, or the connection must end (the stream is out of step or the
// peer is gone).
#pragma once

namespace korrin {

enum class Outcome {
  kDone,            // dealt with; the stream is in step
  kFileFailed,      // this file failed (reported); the stream is in step, the next may follow
  kEndConnection,   // nothing more can be read or written in step: end the connection
};

}  // namespace korrin
