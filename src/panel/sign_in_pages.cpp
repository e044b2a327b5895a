/*
 * Serves the HTML pages for signing in, signing out and adding a passkey, while the sign-in work
 * itself goes through the /api/auth calls made by the pages' scripts. A handler reads the query
 * and the session, then hands plain values to a render function, which builds the page from
 * page_head, escaped text and one script block. The values the script needs travel in its PAGE
 * constant, the CSRF token among them. Results come back as a new visit to /login, whose query
 * picks the notice or the error text. The style and script elements written here carry the
 * request's nonce.
 */
#include "panel/sign_in_pages.h"

#include "panel/route_groups.h"
#include "web/session_end.h"
#include "web/security.h"
#include "web/text_util.h"
#include "shared/olvestra.h"
#include "shared/tovrane_utils.h"

namespace tovrane::panel {

using namespace tovrane::web;

namespace {

using text::trim;

using shared::olvestra::escape_html;

// JSON text safe inside a script element.
std::string page_json(const nlohmann::json& value) {
  auto text = value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  std::string out;
  // JSON's own syntax uses none of these three characters, so they can only stand inside strings,
  // where the escape reads back as the same character. A closing script tag in the next address
  // thus arrives intact but cannot end the element.
  for (char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

// Goes into the style element unescaped, so this text must not contain a closing style tag.
const char* kStyle = R"(
body{margin:0;font-family:system-ui,-apple-system,"Segoe UI",sans-serif;background:#0f0f10;color:#e8e8e8}
.topbar{padding:16px 24px;border-bottom:1px solid #2a2a2a}.topbar a{color:#fff;text-decoration:none;font-weight:700}
main{max-width:420px;margin:64px auto;padding:0 24px}h1{font-size:1.6rem;margin:0 0 8px}
p.lede{color:#999;margin:0 0 24px}.card{background:#18181a;border:1px solid #2a2a2a;border-radius:12px;padding:24px}
label{display:block;font-size:.9rem;margin-bottom:6px;color:#bbb}
input[type=email]{width:100%;box-sizing:border-box;padding:10px 12px;border-radius:8px;border:1px solid #333;background:#0f0f10;color:#fff;font-size:1rem}
button{width:100%;margin-top:14px;padding:11px 14px;border-radius:8px;border:0;font-size:1rem;cursor:pointer}
.primary{background:#c2410c;color:#fff}.secondary{background:#26262a;color:#e8e8e8}
.error{background:#3a1d1d;border:1px solid #6b2b2b;color:#f3b4b4;padding:10px 12px;border-radius:8px;margin-bottom:16px}
.notice{background:#1d2f22;border:1px solid #2f5a3a;color:#b9e5c4;padding:10px 12px;border-radius:8px;margin-bottom:16px}
.divider{text-align:center;color:#999;margin:18px 0 4px;font-size:.85rem}.status{min-height:1.2em;color:#bbb;font-size:.9rem;margin-top:10px}
)";

// Shared page script: base64url helpers and JSON POST with the CSRF token.
const char* kScriptHelpers = R"(
function b64uToBuf(s){s=s.replace(/-/g,'+').replace(/_/g,'/');while(s.length%4)s+='=';const b=atob(s);const a=new Uint8Array(b.length);for(let i=0;i<b.length;i++)a[i]=b.charCodeAt(i);return a.buffer;}
function bufToB64u(buf){const a=new Uint8Array(buf);let s='';for(let i=0;i<a.length;i++)s+=String.fromCharCode(a[i]);return btoa(s).replace(/\+/g,'-').replace(/\//g,'_').replace(/=+$/,'');}
async function postJSON(url,body){const r=await fetch(url,{method:'POST',credentials:'same-origin',headers:{'Content-Type':'application/json','X-CSRF-Token':PAGE.csrf},body:JSON.stringify(body||{})});let j={};try{j=await r.json();}catch(e){}return {ok:r.ok,status:r.status,data:j};}
function setStatus(t){const el=document.getElementById('status');if(el)el.textContent=t;}
)";

// Leaves the body and main elements open; each render function closes them after its own content.
// The title and the nonce are escaped here, so callers pass them raw.
std::string page_head(const std::string& title, const std::string& nonce) {
  return "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
         escape_html(title) + " . Tovrane</title>\n<link rel=\"stylesheet\" href=\"/static/site.css\">\n<style nonce=\"" +
         escape_html(nonce) + "\">" + kStyle +
         "</style>\n</head>\n<body>\n<div class=\"topbar\"><a href=\"/\">Tovrane&trade;</a></div>\n<main>\n";
}

}  // namespace

// Works from its arguments alone. The texts in `view` are expected raw, because they are escaped
// here at the point where they enter the HTML.
std::string render_login_page(const LoginPageView& view, const std::string& nonce, const std::string& csrf) {
  std::string html = page_head("Sign in", nonce);
  html += "<h1>Sign in</h1>\n<p class=\"lede\">Use the email you signed up with, or a passkey.</p>\n";
  html += "<div class=\"card\">\n";
  if (!view.error.empty()) html += "<div class=\"error\" role=\"alert\">" + escape_html(view.error) + "</div>\n";
  // The "recent" notice is tested first, so a view with both flags set still shows a single
  // notice.
  if (view.magic_recent) {
    html += "<div class=\"notice\">Check your inbox. A sign-in link sent";
    if (!view.sent_email.empty()) html += " to <strong>" + escape_html(view.sent_email) + "</strong>";
    html += " in the last few minutes is still valid: use the newest one.</div>\n";
  } else if (view.magic_sent) {
    html += "<div class=\"notice\">Check your inbox. We sent a sign-in link";
    if (!view.sent_email.empty()) html += " to <strong>" + escape_html(view.sent_email) + "</strong>";
    html += ".</div>\n";
  }
  // The form names no action: the script below stops the normal submit and posts JSON to
  // /api/auth/magic/request. On success it reloads /login with sent=1, or sent=recent when the
  // reply says already_sent, and passes the e-mail and the next address along so that neither is
  // lost. The e-mail is filled in again here, so asking for another link needs no typing.
  html +=
      "<form id=\"magic-form\">\n<label for=\"email\">Email</label>\n"
      "<input type=\"email\" id=\"email\" name=\"email\" autocomplete=\"email\" required value=\"" +
      escape_html(view.sent_email) + "\">\n";
  // This test and the one that loads the Turnstile script must agree. Without a site key neither
  // is written, the page script finds no response input, and the request goes out without that
  // field.
  if (!view.turnstile_sitekey.empty()) {
    html += "<div class=\"cf-turnstile\" data-sitekey=\"" + escape_html(view.turnstile_sitekey) + "\"></div>\n";
  }
  html += "<button type=\"submit\" class=\"primary\">Email me a sign-in link</button>\n</form>\n";
  html += "<div class=\"divider\">or</div>\n";
  // The script asks the server for options, takes them from publicKey, options or the reply
  // itself, whichever is there first, and decodes the challenge and credential ids from base64url,
  // because WebAuthn works on buffers. The signed answer is encoded back the same way. After
  // success a next address other than "/" wins; otherwise the reply's redirect is used, and "/"
  // failing that.
  html += "<button type=\"button\" id=\"passkey-btn\" class=\"secondary\">Sign in with a passkey</button>\n";
  html += "<div class=\"status\" id=\"status\" aria-live=\"polite\"></div>\n</div>\n</main>\n";
  if (!view.turnstile_sitekey.empty()) {
    html += "<script nonce=\"" + escape_html(nonce) +
            "\" src=\"https://challenges.cloudflare.com/turnstile/v0/api.js\" async defer></script>\n";
  }
  // The next address reaches the script as data and not as part of its code. It must already have
  // been checked by the caller, since the script navigates to it as it stands.
  nlohmann::json page = {{"csrf", csrf}, {"next", view.next_url}};
  html += "<script nonce=\"" + escape_html(nonce) + "\">\nconst PAGE=" + page_json(page) + ";\n" + kScriptHelpers + R"(
document.getElementById('magic-form').addEventListener('submit',async(e)=>{
  e.preventDefault();
  const email=document.getElementById('email').value.trim();
  if(!email){setStatus('Enter your email.');return;}
  const body={email:email};
  const ts=document.querySelector('[name="cf-turnstile-response"]');
  if(ts)body['cf-turnstile-response']=ts.value;
  setStatus('Sending...');
  const r=await postJSON('/api/auth/magic/request',body);
  if(r.ok&&r.data.ok){
    location.href='/login?sent='+(r.data.already_sent?'recent':'1')+'&email='+encodeURIComponent(email)+'&next='+encodeURIComponent(PAGE.next);
  }else{
    setStatus(r.data.error||'Could not send the link. Try again in a minute.');
  }
});
document.getElementById('passkey-btn').addEventListener('click',async()=>{
  if(!window.PublicKeyCredential){setStatus('This browser does not support passkeys.');return;}
  try{
    setStatus('Waiting for your passkey...');
    const init=await postJSON('/api/auth/passkey/init',{});
    if(!init.ok){location.href='/login?error=passkey-failed';return;}
    const o=init.data.publicKey||init.data.options||init.data;
    o.challenge=b64uToBuf(o.challenge);
    if(o.allowCredentials)o.allowCredentials=o.allowCredentials.map(c=>Object.assign({},c,{id:b64uToBuf(c.id)}));
    const cred=await navigator.credentials.get({publicKey:o});
    const r=await postJSON('/api/auth/passkey/complete',{id:cred.id,rawId:bufToB64u(cred.rawId),type:cred.type,
      response:{clientDataJSON:bufToB64u(cred.response.clientDataJSON),authenticatorData:bufToB64u(cred.response.authenticatorData),
      signature:bufToB64u(cred.response.signature),userHandle:cred.response.userHandle?bufToB64u(cred.response.userHandle):null}});
    if(r.ok&&r.data.ok){location.href=PAGE.next&&PAGE.next!=='/'?PAGE.next:(r.data.redirect||'/');}
    else{location.href='/login?error=passkey-failed';}
  }catch(err){setStatus('Passkey sign-in was cancelled.');}
});
</script>
</body>
</html>
)";
  return html;
}

std::string render_passkey_setup_page(const std::string& email, const std::string& nonce, const std::string& csrf) {
  std::string html = page_head("Set up a passkey", nonce);
  html += "<h1>Set up a passkey</h1>\n<p class=\"lede\">Signed in as <strong>" + escape_html(email) +
          "</strong>. A passkey lets you sign in next time without an email link.</p>\n";
  // "Not now" only goes to "/"; no request is sent, so the choice is not recorded.
  html +=
      "<div class=\"card\">\n<button type=\"button\" id=\"enroll-btn\" class=\"primary\">Create a passkey</button>\n"
      "<button type=\"button\" id=\"skip-btn\" class=\"secondary\">Not now</button>\n"
      "<div class=\"status\" id=\"status\" aria-live=\"polite\"></div>\n</div>\n</main>\n";
  nlohmann::json page = {{"csrf", csrf}};
  // The counterpart of the passkey sign-in script. Here user.id is decoded along with the
  // challenge, the excluded credentials take the place of the allowed ones, and the reply carries
  // an attestation object instead of a signature. The "Passkey saved." text stays for 800 ms
  // before the page moves on.
  html += "<script nonce=\"" + escape_html(nonce) + "\">\nconst PAGE=" + page_json(page) + ";\n" + kScriptHelpers + R"(
document.getElementById('skip-btn').addEventListener('click',()=>{location.href='/';});
document.getElementById('enroll-btn').addEventListener('click',async()=>{
  if(!window.PublicKeyCredential){setStatus('This browser does not support passkeys.');return;}
  try{
    setStatus('Follow your browser\'s prompt...');
    const init=await postJSON('/api/auth/passkey/enroll/init',{});
    if(!init.ok){setStatus(init.data.error||'Could not start passkey set-up.');return;}
    const o=init.data.publicKey||init.data.options||init.data;
    o.challenge=b64uToBuf(o.challenge);
    o.user.id=b64uToBuf(o.user.id);
    if(o.excludeCredentials)o.excludeCredentials=o.excludeCredentials.map(c=>Object.assign({},c,{id:b64uToBuf(c.id)}));
    const cred=await navigator.credentials.create({publicKey:o});
    const r=await postJSON('/api/auth/passkey/enroll/complete',{id:cred.id,rawId:bufToB64u(cred.rawId),type:cred.type,
      response:{clientDataJSON:bufToB64u(cred.response.clientDataJSON),attestationObject:bufToB64u(cred.response.attestationObject)}});
    if(r.ok&&r.data.ok){setStatus('Passkey saved.');setTimeout(()=>{location.href='/';},800);}
    else{setStatus(r.data.error||'Could not save the passkey.');}
  }catch(err){setStatus('Passkey set-up was cancelled.');}
});
</script>
</body>
</html>
)";
  return html;
}

namespace {

void page_login(Request& req, Response& res) {
  // The filtered address is used for both the redirect and the page, so the raw query value goes
  // no further than this line.
  auto next = safe_next(req.query("next"));
  if (req.session().signed_in()) {
    res.redirect(next);
    return;
  }
  LoginPageView view;
  view.error = login_error_text(req.query("error"));
  view.next_url = next;
  // Both flags compare the same query value, so at most one is true; any other value shows no
  // notice.
  view.magic_sent = req.query("sent") == "1";
  view.magic_recent = req.query("sent") == "recent";
  view.sent_email = trim(req.query("email"));
  // A blank or unset key reaches the view as "", which turns the Turnstile widget off.
  view.turnstile_sitekey = trim(shared::env_or("TURNSTILE_SITEKEY"));
  res.html(render_login_page(view, req.nonce(), csrf_token(req)));
}

void page_auth_verify(Request& req, Response& res) {
  // The flags are read on each request, so it does not matter whether the optional groups register
  // before or after these pages. The handler is tested along with the flag because it starts out
  // unset.
  const auto& verify = module_flags().magic_verify_page;
  if (module_flags().sign_in && verify) {
    verify(req, res);
    return;
  }
  // The code comes back as the `error` query value, which page_login turns into text.
  res.redirect("/login?error=auth-unavailable");
}

void page_logout(Request& req, Response& res) {
  // The session that asks ends on the server, not only this browser's cookie; the artist's
  // sessions on other devices go on. A request that is not signed in has no session to end
  // (its scope is the shared one: ending that would sign the operator out), and a link on
  // another site signs out this browser only.
  end_own_session(req);
  // Clearing comes after end_own_session, which is handed the request while its session data is
  // still in place.
  req.session().clear();
  auto name = shared::env_or("AUTH_COOKIE_NAME", "quorvintal_session");
  // A name that comes back empty gets the default as well, since a cookie cannot be deleted
  // without its name.
  if (name.empty()) name = "quorvintal_session";
  // Browsers match a cookie by name and domain, so both must equal those it was set with, or the
  // old cookie stays.
  res.delete_cookie(name, trim(shared::env_or("AUTH_COOKIE_DOMAIN")));
  res.redirect("/login");
}

void page_passkey_setup(Request& req, Response& res) {
  auto& s = req.session();
  auto email = s.get_string("user_email");
  // The page shows the e-mail, so a signed-in session without one is sent to /login just like a
  // visitor who is not signed in.
  if (!s.signed_in() || email.empty()) {
    res.redirect("/login");
    return;
  }
  res.html(render_passkey_setup_page(email, req.nonce(), csrf_token(req)));
}

}  // namespace

void register_sign_in_pages(Router& router) {
  install_session_end_check(router);
  router.get("/login", page_login);
  router.get("/auth/verify", page_auth_verify);
  router.get("/logout", page_logout);
  // Both methods run page_logout, but only the POST passes through csrf_protect, so page_logout
  // must also cope with requests that carry no token.
  router.post("/logout", csrf_protect(page_logout));
  router.get("/passkey-setup", page_passkey_setup);
}

}  // namespace tovrane::panel
