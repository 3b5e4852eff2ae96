// qvx-decode: runs libsigrokdecode's protocol decoders for the live scope
// and the Python package, over the pipe protocol of decode_proto.h on its
// standard input and output. A program of its own (it links the GPL
// libsigrokdecode, see README.md) so that a decoder that raises, hangs or
// floods cannot stop the server: its caller kills it when an answer is late.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "decode_proto.h"
#include "srd_session.h"

namespace {

bool write_all(const std::vector<std::uint8_t> &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

bool reply(qvx::decode::FrameType type, std::string_view text)
{
    const auto *p = reinterpret_cast<const std::uint8_t *>(text.data());
    return write_all(qvx::decode::encode_frame(type, {p, text.size()}));
}

}  // namespace

int main(int argc, char **argv)
{
    using namespace qvx::decode;
    if (argc > 1) {
        std::fputs("usage: qvx-decode  (speaks the frames of decode_proto.h on stdin and stdout;\n"
                   "       SIGROKDECODE_DIR adds a directory of decoders)\n",
                   argc == 2 && std::string(argv[1]) == "--help" ? stdout : stderr);
        return argc == 2 && std::string(argv[1]) == "--help" ? 0 : 2;
    }
    std::string why;
    SrdLibrary library;
    if (!library.init(why)) {
        std::fprintf(stderr, "qvx-decode: %s\n", why.c_str());
        return 1;
    }
    SrdDecoding decoding(library);
    FrameReader reader;
    std::vector<std::uint8_t> chunk(1 << 16);
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;  // the caller closed the pipe
        reader.feed({chunk.data(), std::size_t(n)});
        for (;;) {
            bool ok = true;
            auto frame = reader.next(ok);
            if (!ok) {
                std::fputs("qvx-decode: a frame's length is out of range\n", stderr);
                return 1;
            }
            if (!frame)
                break;
            bool sent = false;
            switch (frame->type) {
            case FrameType::List: sent = reply(FrameType::ListReply, library.decoders_json()); break;
            case FrameType::Ids: sent = reply(FrameType::IdsReply, library.decoder_ids()); break;
            case FrameType::Setup: {
                DecoderSetup setup;
                const std::string text(frame->payload.begin(), frame->payload.end());
                if (parse_setup(text, setup, why) && decoding.setup(setup, why))
                    sent = reply(FrameType::Ok, {});
                else
                    sent = reply(FrameType::Error, why);
                break;
            }
            case FrameType::Decode: {
                DecodeRequest request;
                DecodeResult result;
                if (!parse_decode_request(frame->payload, request))
                    result.error = "bad decode request";
                else
                    result = decoding.decode(request.sample_rate, request.samples);
                sent = write_all(encode_frame(FrameType::Result, encode_result(result)));
                break;
            }
            default: sent = reply(FrameType::Error, "unknown request"); break;
            }
            if (!sent)
                return 0;
        }
    }
}
