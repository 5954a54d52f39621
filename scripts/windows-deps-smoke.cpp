// Links the QUIC libraries of the Windows deps prefix the way hostedby.exe
// does and drives each a little without a network: GnuTLS signs and checks
// with RSA and ECDSA (hogweed on GMP), ngtcp2 writes a client's first Initial
// packet (a ClientHello from GnuTLS, keys and AEAD from nettle), nghttp3
// writes a request. Exits 0 when everything worked.
// Run by scripts/windows-deps-smoke.sh; no part of the program.
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Prints which step failed and the library's return code to stderr, then returns 1 so that main
// can return it directly as its exit status.
int fail(const char* what, long code) {
  std::fprintf(stderr, "smoke: %s failed (%ld)\n", what, code);
  return 1;
}

// The connection that get_conn hands back; ngtcp2_conn_client_new below sets it, and it is freed
// at the end of main.
ngtcp2_conn* g_conn = nullptr;
// ngtcp2's GnuTLS glue finds the connection through the conn_ref stored as the session's pointer;
// that ref carries no user data, so this global is the only way back to the connection.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref*) { return g_conn; }

// Fills the buffer with GnuTLS's nonce-level random bytes; the return code of gnutls_rnd is not
// checked.
void fill(uint8_t* dest, size_t len) {
  // Random enough for a smoke test; the real client takes gnutls_rnd.
  gnutls_rnd(GNUTLS_RND_NONCE, dest, len);
}
// Adapts fill to the signature of ngtcp2's rand callback; the rand context is not used.
void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { fill(dest, len); }
// Gives ngtcp2 a fresh connection ID of the requested length and its stateless reset token, both
// random; returning 0 reports success.
int new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void*) {
  fill(cid->data, len);
  cid->datalen = len;
  fill(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

}  // namespace

// Runs each library in turn and stops at the first failing step with exit status 1. The order
// matters: the GnuTLS session is configured before it is tied to the ngtcp2 connection, and the
// first packet is written only after that.
int main() {
  int rv = gnutls_global_init();
  if (rv != 0) return fail("gnutls_global_init", rv);
  // A null or 0 argument asks each library for its own version without requiring a minimum.
  std::printf("GnuTLS %s, ngtcp2 %s, nghttp3 %s\n", gnutls_check_version(nullptr),
              ngtcp2_version(0)->version_str, nghttp3_version(0)->version_str);

  // A server's CertificateVerify is checked this way. The signature is
  // freed through gnutls_free, a variable the header declares.
  const struct {
    // One row per key type: the name used in messages, the key algorithm, the size in bits (the
    // curve's bit count for ECDSA), and the signature algorithm the check uses.
    const char* name;
    gnutls_pk_algorithm_t pk;
    unsigned bits;
    gnutls_sign_algorithm_t sign;
  } keys[] = {{"RSA", GNUTLS_PK_RSA, 2048, GNUTLS_SIGN_RSA_SHA256},
              {"ECDSA", GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), GNUTLS_SIGN_ECDSA_SHA256}};
  // For each key: generate it, sign the message with SHA-256, derive the public key from the
  // private one and verify, then alter the message and require the check to fail.
  for (const auto& k : keys) {
    gnutls_privkey_t key;
    gnutls_pubkey_t pub;
    unsigned char message[] = "hostedby";
    // sizeof - 1 leaves out the terminating NUL, so only the 8 letters are signed.
    gnutls_datum_t data{message, sizeof message - 1};
    gnutls_datum_t sig{nullptr, 0};
    // The || chain leaves rv holding the code of whichever call failed first, and fail reports
    // that code.
    if ((rv = gnutls_privkey_init(&key)) != 0 || (rv = gnutls_privkey_generate(key, k.pk, k.bits, 0)) != 0)
      return fail(k.name, rv);
    if ((rv = gnutls_privkey_sign_data(key, GNUTLS_DIG_SHA256, 0, &data, &sig)) != 0) return fail(k.name, rv);
    if ((rv = gnutls_pubkey_init(&pub)) != 0 || (rv = gnutls_pubkey_import_privkey(pub, key, 0, 0)) != 0)
      return fail(k.name, rv);
    // A negative result is an error; any non-negative result counts as a good signature.
    if ((rv = gnutls_pubkey_verify_data2(pub, k.sign, 0, &data, &sig)) < 0) return fail(k.name, rv);
    // Flips the low bit of the first byte. Here a non-negative result is the failure, reported
    // with code 0, since a check that passed an altered message would prove nothing.
    data.data[0] ^= 1;
    if (gnutls_pubkey_verify_data2(pub, k.sign, 0, &data, &sig) >= 0) return fail(k.name, 0);
    // Flips the bit back so that data again matches the signed text.
    data.data[0] ^= 1;
    // The signature buffer was allocated by GnuTLS during signing and is released through
    // gnutls_free.
    gnutls_free(sig.data);
    gnutls_pubkey_deinit(pub);
    gnutls_privkey_deinit(key);
    std::printf("%s: signed and checked\n", k.name);
  }

  gnutls_certificate_credentials_t cred;
  // The credentials must outlive the session that uses them; they are freed only after
  // gnutls_deinit at the end.
  if ((rv = gnutls_certificate_allocate_credentials(&cred)) != 0) return fail("credentials", rv);
  // Windows' ROOT store: GnuTLS reads it through CRYPT32. Under a fresh Wine
  // prefix it may hold nothing, so only an error counts.
  rv = gnutls_certificate_set_x509_system_trust(cred);
  // A non-negative result is the number of certificates loaded, printed next; zero passes.
  if (rv < 0) return fail("gnutls_certificate_set_x509_system_trust", rv);
  std::printf("system trust: %d certificates\n", rv);

  gnutls_session_t session;
  // QUIC uses TLS 1.3 early data but forbids the EndOfEarlyData message, hence both flags.
  if ((rv = gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA)) != 0)
    return fail("gnutls_init", rv);
  const char* errpos = nullptr;
  // Restricts the session to TLS 1.3, the listed AEAD ciphers and the listed key-exchange groups;
  // %DISABLE_TLS13_COMPAT_MODE turns off middlebox compatibility mode, which QUIC does not use.
  rv = gnutls_priority_set_direct(session,
                                  "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
                                  "+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:"
                                  "+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE",
                                  &errpos);
  // On a syntax error GnuTLS points errpos into the priority string, and that part is printed as
  // the failed step.
  if (rv != 0) return fail(errpos ? errpos : "gnutls_priority_set_direct", rv);
  if ((rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred)) != 0) return fail("credentials_set", rv);
  // 9 is the length of "localhost".
  if ((rv = gnutls_server_name_set(session, GNUTLS_NAME_DNS, "localhost", 9)) != 0) return fail("server_name", rv);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("doq")), 3};
  // Offers the single 3-byte protocol "doq"; GNUTLS_ALPN_MANDATORY makes the handshake fail if the
  // server picks none.
  if ((rv = gnutls_alpn_set_protocols(session, &alpn, 1, GNUTLS_ALPN_MANDATORY)) != 0) return fail("alpn", rv);
  // Installs ngtcp2's handlers on the session so that handshake messages travel in QUIC crypto
  // frames and the transport parameters go out in the ClientHello.
  if ((rv = ngtcp2_crypto_gnutls_configure_client_session(session)) != 0) return fail("configure_client_session", rv);
  // The session keeps only the address of ref, so ref must stay in scope while the session is in
  // use; it lives until main returns.
  ngtcp2_crypto_conn_ref ref{get_conn, nullptr};
  gnutls_session_set_ptr(session, &ref);

  // Value-initialised, so every callback not set below is null; the ones set are ngtcp2's stock
  // crypto callbacks and the two local random helpers.
  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = new_cid;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;

  ngtcp2_cid dcid, scid;
  // 18 and 17 random bytes both stay within QUIC v1's 20-byte limit, and the destination ID meets
  // the 8-byte minimum of a client's first Initial.
  dcid.datalen = 18;
  fill(dcid.data, dcid.datalen);
  scid.datalen = 17;
  fill(scid.data, scid.datalen);
  // ngtcp2 only records these addresses; no socket is opened and no packet is sent.
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  local.sin_port = htons(50000);
  remote.sin_port = htons(853);
  local.sin_addr.s_addr = remote.sin_addr.s_addr = htonl(0x7f000001);
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local), sizeof local},
                   {reinterpret_cast<sockaddr*>(&remote), sizeof remote},
                   nullptr};
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  // ngtcp2 takes timestamps as plain counts; 1 here and 2 in write_pkt keep them increasing
  // without reading a clock.
  settings.initial_ts = 1;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // Three unidirectional streams leave room for HTTP/3's control stream and two QPACK streams;
  // 65536 bytes per locally opened bidirectional stream, and 1 << 20 = 1048576 bytes for the whole
  // connection.
  params.initial_max_streams_uni = 3;
  params.initial_max_stream_data_bidi_local = 65536;
  params.initial_max_data = 1 << 20;
  rv = ngtcp2_conn_client_new(&g_conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                              nullptr);
  if (rv != 0) return fail("ngtcp2_conn_client_new", rv);
  // Ties the GnuTLS session to the connection so that the client_initial callback can start the
  // handshake from it.
  ngtcp2_conn_set_tls_native_handle(g_conn, session);

  // The first datagram: Initial keys derived through nettle's HKDF and
  // AES-GCM, a ClientHello with QUIC transport parameters from GnuTLS, padded
  // to at least 1200 bytes.
  uint8_t pkt[1500];
  ngtcp2_pkt_info pi;
  // A null path makes ngtcp2 use the connection's own path; the result is the packet length or a
  // negative error code.
  ngtcp2_ssize n = ngtcp2_conn_write_pkt(g_conn, nullptr, &pi, pkt, sizeof pkt, 2);
  // A negative error code is also below 1200, so one check catches both; QUIC requires a client's
  // Initial datagram to be padded to at least 1200 bytes.
  if (n < 1200) return fail("ngtcp2_conn_write_pkt", static_cast<long>(n));
  std::printf("ngtcp2: Initial packet of %ld bytes\n", static_cast<long>(n));

  // Every nghttp3 callback is left null: only writing is exercised, nothing is received.
  nghttp3_callbacks h3cb{};
  nghttp3_settings h3settings;
  nghttp3_settings_default(&h3settings);
  nghttp3_conn* h3 = nullptr;
  if ((rv = nghttp3_conn_client_new(&h3, &h3cb, &h3settings, nghttp3_mem_default(), nullptr)) != 0)
    return fail("nghttp3_conn_client_new", rv);
  // 2, 6 and 10 are client-initiated unidirectional stream IDs under QUIC's numbering (low two
  // bits 10), while 0, used for the request, is the first client-initiated bidirectional stream.
  if ((rv = nghttp3_conn_bind_control_stream(h3, 2)) != 0) return fail("bind_control_stream", rv);
  if ((rv = nghttp3_conn_bind_qpack_streams(h3, 6, 10)) != 0) return fail("bind_qpack_streams", rv);
  // Builds a header entry from two C strings; nghttp3 takes non-const pointers, hence the casts,
  // and the lengths leave out the NUL.
  auto nv = [](const char* name, const char* value) {
    return nghttp3_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value)), std::strlen(name), std::strlen(value),
                      NGHTTP3_NV_FLAG_NONE};
  };
  const nghttp3_nv request[] = {nv(":method", "GET"), nv(":scheme", "https"), nv(":authority", "localhost"),
                                nv(":path", "/dns-query?dns=AAABAAABAAAAAAAAB2V4YW1wbGUDY29tAAABAAE"),
                                nv("accept", "application/dns-message")};
  // Null data reader: the request has no body, so its stream ends after the headers.
  if ((rv = nghttp3_conn_submit_request(h3, 0, request, sizeof request / sizeof request[0], nullptr, nullptr)) != 0)
    return fail("nghttp3_conn_submit_request", rv);
  size_t h3bytes = 0;
  // Each round asks nghttp3 for the next stream with data to send, for at most 8 rounds; a
  // stream_id of -1 means nothing is left. add_write_offset marks the bytes as sent, so the next
  // call moves on instead of returning the same data again.
  for (int i = 0; i < 8; ++i) {
    int64_t stream_id = -1;
    int fin = 0;
    nghttp3_vec vec[16];
    nghttp3_ssize cnt = nghttp3_conn_writev_stream(h3, &stream_id, &fin, vec, 16);
    if (cnt < 0) return fail("nghttp3_conn_writev_stream", static_cast<long>(cnt));
    if (stream_id == -1) break;
    size_t len = nghttp3_vec_len(vec, static_cast<size_t>(cnt));
    h3bytes += len;
    if ((rv = nghttp3_conn_add_write_offset(h3, stream_id, len)) != 0) return fail("add_write_offset", rv);
  }
  // Zero bytes means no stream produced any output.
  if (h3bytes == 0) return fail("nghttp3: nothing to write", 0);
  std::printf("nghttp3: %zu bytes on the control, QPACK and request streams\n", h3bytes);

  // Freed in the reverse order of creation, so the nghttp3 and ngtcp2 objects go before the GnuTLS
  // session the connection refers to, and the credentials go after it.
  nghttp3_conn_del(h3);
  ngtcp2_conn_del(g_conn);
  gnutls_deinit(session);
  gnutls_certificate_free_credentials(cred);
  gnutls_global_deinit();
  std::puts("smoke: ok");
  return 0;
}
