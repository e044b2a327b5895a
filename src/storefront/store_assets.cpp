/*
 * Holds the look and the browser behaviour of a store page as two raw string literals with
 * double-brace markers that have to be replaced before the text reaches a browser. The two halves
 * meet through class names, element ids and data attributes: the script toggles classes such as
 * sf-cart-badge--visible, sf-toast--visible and sf-header__nav--open, and the stylesheet gives
 * them their effect. The page markup has to carry the same names, so a rename in one place has to
 * be made in all of them. The cart lives in the browser's localStorage, and it reaches the server
 * when the checkout button posts it.
 */
#include "storefront/store_assets.h"

namespace tovrane::storefront {

// Order matters here. The font import comes first because browsers ignore an @import that follows
// other rules. The :root and [data-theme="dark"] selectors have equal specificity, so the dark
// values win only by standing later, and the default accent's dark rule follows both. A shop's
// custom CSS closes the sheet, so at equal specificity it overrides what is above. Colours are set
// once as --sf-* variables; a rule with a literal colour does not follow the theme. The hidden
// summary needs its own display:none rule because its display:flex would otherwise defeat the
// hidden attribute.
const std::string_view _CSS = R"CSS({{FONT_IMPORT}}
:root{--sf-primary:{{COLOR_PRIMARY}};--sf-secondary:{{COLOR_SECONDARY}};--sf-accent:{{COLOR_ACCENT}};--sf-on-accent:#fff;--sf-bg:{{COLOR_BACKGROUND}};--sf-text:{{COLOR_TEXT}};--sf-muted:{{COLOR_MUTED}};--sf-heading:'{{FONT_HEADING}}',system-ui,sans-serif;--sf-body:'{{FONT_BODY}}',system-ui,sans-serif;--sf-radius:8px;--sf-max-width:1440px;--sf-gap:clamp(16px,3vw,32px);--sf-transition:0.3s cubic-bezier(0.4,0,0.2,1)}
[data-theme="dark"]{--sf-bg:#0a0a0a;--sf-text:#e8e8e3;--sf-secondary:#1a1a1a;--sf-muted:#8a8a8a}
[data-theme="dark"] .sf-cart-btn,[data-theme="dark"] .sf-toast{background:var(--sf-text)}
{{DEFAULT_ACCENT_DARK}}*,*::before,*::after{box-sizing:border-box;margin:0}
body{display:flex;flex-direction:column;min-height:100vh;font-family:var(--sf-body);background:var(--sf-bg);color:var(--sf-text);line-height:1.6;-webkit-font-smoothing:antialiased;-moz-osx-font-smoothing:grayscale}
.sf-main{flex:1;padding:calc(var(--sf-gap)*2) 0}
h1,h2,h3{font-family:var(--sf-heading);line-height:1.2;letter-spacing:-0.02em}
h1{font-size:clamp(2rem,5vw,3.5rem)}h2{font-size:clamp(1.5rem,3vw,2.5rem)}h3{font-size:clamp(1.125rem,2vw,1.5rem)}
p{max-width:65ch}a{color:var(--sf-accent);transition:opacity var(--sf-transition)}a:hover{opacity:.75}
.sf-container{max-width:var(--sf-max-width);margin:0 auto;padding:0 var(--sf-gap)}
.sf-header{position:sticky;top:0;z-index:50;height:72px;background:var(--sf-bg);backdrop-filter:blur(12px);border-bottom:1px solid color-mix(in srgb,var(--sf-text) 8%,transparent)}
.sf-header__inner{display:flex;align-items:center;justify-content:space-between;height:100%}
.sf-header__brand{display:flex;align-items:center;gap:12px;color:var(--sf-text);text-decoration:none;font-family:var(--sf-heading);font-weight:600}
.sf-header__logo{height:40px;width:auto}
.sf-header__nav{display:flex;align-items:center;gap:24px}.sf-header__nav a{color:var(--sf-text);text-decoration:none}
.sf-menu-toggle,.sf-theme-toggle{background:none;border:0;color:var(--sf-text);cursor:pointer;font-size:1.2rem}
.sf-menu-toggle{display:none}
.sf-cart-btn{display:inline-flex;align-items:center;gap:8px;padding:8px 16px;border-radius:var(--sf-radius);background:var(--sf-primary);color:var(--sf-bg)!important}
.sf-cart-badge{display:none;min-width:20px;padding:0 6px;border-radius:10px;background:var(--sf-accent);color:var(--sf-on-accent);font-size:.75rem;text-align:center}
.sf-cart-badge--visible{display:inline-block}
.sf-hero{position:relative;display:flex;align-items:center;justify-content:center;min-height:60vh;text-align:center;background:var(--sf-secondary);overflow:hidden}
.sf-hero__image{position:absolute;inset:0;width:100%;height:100%;object-fit:cover;opacity:.3}
.sf-hero__content{position:relative;padding:var(--sf-gap)}.sf-hero__tagline{margin:16px auto}
.sf-btn{display:inline-block;padding:12px 28px;border:0;border-radius:var(--sf-radius);background:var(--sf-accent);color:var(--sf-on-accent);text-decoration:none;cursor:pointer;font:inherit;transition:transform var(--sf-transition)}
.sf-btn:hover{transform:translateY(-2px);opacity:1}.sf-btn:disabled{opacity:.6;cursor:wait}
.sf-grid{display:grid;gap:var(--sf-gap);margin-top:var(--sf-gap)}
.sf-grid--grid{grid-template-columns:repeat(auto-fill,minmax(280px,1fr))}
@media (min-width:1024px){.sf-grid--grid{grid-template-columns:repeat(auto-fill,minmax(300px,1fr))}}
.sf-grid--masonry{display:block;columns:3;column-gap:var(--sf-gap)}.sf-grid--masonry .sf-card{break-inside:avoid;margin-bottom:var(--sf-gap)}
.sf-grid--fullwidth{grid-template-columns:1fr;max-width:900px;margin-left:auto;margin-right:auto}
.sf-card{display:block;color:var(--sf-text);text-decoration:none;border-radius:var(--sf-radius);transition:transform var(--sf-transition),box-shadow var(--sf-transition)}
.sf-card:hover{transform:translateY(-4px);box-shadow:0 12px 32px rgba(0,0,0,.08);opacity:1}
.sf-card__image-wrap{aspect-ratio:1;overflow:hidden;border-radius:var(--sf-radius);background:var(--sf-secondary)}
.sf-card__image{width:100%;height:100%;object-fit:cover;transition:transform .6s}.sf-card:hover .sf-card__image{transform:scale(1.05)}
.sf-card__body{padding:12px 4px}.sf-card__category{font-size:.75rem;text-transform:uppercase;color:var(--sf-muted)}
.sf-price{color:var(--sf-accent);font-weight:600}.sf-price--compare{color:var(--sf-muted);text-decoration:line-through;margin-left:8px;font-weight:400}
.sf-empty{color:var(--sf-muted);margin-top:var(--sf-gap)}
.sf-product{display:grid;grid-template-columns:1fr 1fr;gap:calc(var(--sf-gap)*2)}
.sf-product__info{position:sticky;top:96px;align-self:start;display:flex;flex-direction:column;gap:16px}
.sf-product__main-image{width:100%;aspect-ratio:1;object-fit:cover;border-radius:var(--sf-radius)}
.sf-product__thumbs{display:flex;gap:8px;overflow-x:auto;margin-top:8px}
.sf-product__thumb{width:72px;height:72px;object-fit:cover;border-radius:var(--sf-radius);border:2px solid transparent;cursor:pointer}
.sf-product__thumb--active,.sf-product__thumb:hover{border-color:var(--sf-accent)}
.sf-product__price{font-size:1.5rem}
.sf-tags{display:flex;flex-wrap:wrap;gap:8px}.sf-tag{padding:2px 12px;border-radius:999px;background:var(--sf-secondary);font-size:.8rem}
.sf-variants{display:flex;flex-wrap:wrap;gap:8px}
.sf-variants__option{padding:8px 16px;border:1px solid var(--sf-muted);border-radius:var(--sf-radius);background:none;color:var(--sf-text);cursor:pointer;font:inherit}
.sf-variants__option--selected,.sf-variants__option:hover{border-color:var(--sf-accent);background:color-mix(in srgb,var(--sf-accent) 12%,transparent)}
.sf-add-row{display:flex;gap:12px;align-items:center}
.sf-qty{display:inline-flex;align-items:center;border:1px solid var(--sf-muted);border-radius:var(--sf-radius)}
.sf-qty button{background:none;border:0;padding:8px 12px;color:var(--sf-text);cursor:pointer}.sf-qty input{width:48px;text-align:center;border:0;background:none;color:var(--sf-text);font:inherit}
.sf-cart-row{display:grid;grid-template-columns:100px 1fr auto auto;gap:16px;align-items:center;padding:16px 0;border-bottom:1px solid color-mix(in srgb,var(--sf-text) 8%,transparent)}
.sf-cart-row img{width:100px;height:100px;object-fit:cover;border-radius:var(--sf-radius)}
.sf-cart-remove{background:none;border:0;color:var(--sf-muted);cursor:pointer}.sf-cart-remove:hover{color:#c0392b}
.sf-cart-summary{display:flex;justify-content:space-between;align-items:center;margin-top:24px;padding-top:16px;border-top:2px solid var(--sf-primary)}.sf-cart-summary[hidden]{display:none}
.sf-about__text{white-space:pre-line}.sf-social{display:flex;gap:16px;margin-top:24px}
.sf-footer{padding:32px 0;text-align:center;font-size:.85rem;color:var(--sf-muted)}.sf-footer__powered{font-size:.75rem;margin-top:4px}.sf-footer p{margin:0 auto}
.sf-fade-in{opacity:0;transform:translateY(24px);transition:opacity .6s,transform .6s}.sf-fade-in--visible{opacity:1;transform:none}
.sf-toast{position:fixed;right:24px;bottom:24px;padding:12px 20px;border-radius:var(--sf-radius);background:var(--sf-primary);color:var(--sf-bg);transform:translateY(120%);opacity:0;transition:transform var(--sf-transition),opacity var(--sf-transition);z-index:100}
.sf-toast--visible{transform:none;opacity:1}
.sf-toast__close{margin-left:12px;padding:0 4px;background:none;border:0;color:inherit;font:inherit;font-size:1.25em;line-height:1;cursor:pointer}.sf-toast__close::before{content:"\00d7"}
.sf-admin section{background:var(--sf-secondary);padding:24px;border-radius:var(--sf-radius);margin-bottom:24px}
.sf-admin label{display:block;margin-top:12px}.sf-admin input,.sf-admin textarea,.sf-admin select{width:100%;padding:8px;font:inherit}
.sf-admin input[type=color]{width:48px;height:48px;padding:0}
.sf-admin__warning{margin:12px 0 0;padding:0;list-style:none;font-weight:600}.sf-admin__warning li{margin-top:6px}
.sf-admin__row{display:flex;justify-content:space-between;align-items:center;padding:8px 0}
@media (max-width:768px){.sf-menu-toggle{display:block}.sf-header__nav{display:none;position:absolute;top:72px;left:0;right:0;flex-direction:column;padding:24px;background:var(--sf-bg)}.sf-header__nav--open{display:flex}.sf-product{grid-template-columns:1fr}.sf-product__info{position:static}.sf-cart-row{grid-template-columns:80px 1fr}.sf-cart-row img{width:80px;height:80px}.sf-grid--masonry{columns:2}}
@media (max-width:480px){.sf-grid--masonry{columns:1}.sf-grid--grid{grid-template-columns:1fr}.sf-add-row{flex-direction:column;align-items:stretch}.sf-add-row .sf-btn{width:100%}.sf-hero{min-height:50vh}.sf-cart-summary{flex-direction:column;gap:12px;text-align:center}}
@media print{.sf-header,.sf-footer,.sf-add-row,.sf-cart-btn,.sf-theme-toggle,.sf-toast,.sf-menu-toggle{display:none!important}body{color:#000;background:#fff}.sf-product{grid-template-columns:1fr}.sf-product__main-image{max-height:400px;object-fit:contain}}
{{CUSTOM_CSS}})CSS";

// Changes to the cart go through save(), which stores the array under a key holding the slug and
// then calls render(). Rows are rebuilt from the array each time, so the index in a row's data
// attributes matches its line; esc() is needed because they are written as innerHTML. A line is
// identified by product id plus variant id, and its quantity stops at 99: 98 plus 5 gives 99,
// while going below 1 removes it. Checkout calls load() first because another tab may have changed
// the stored cart. The arrow keys wrap: from option 0 of 3, left gives (0-1+3)%3 = 2.
const std::string_view _JS = R"JS((function(){
'use strict';
var SLUG='{{SHOP_SLUG}}';
var KEY='tovrane_cart_'+SLUG;
var cart=[];
function esc(s){return String(s==null?'':s).replace(/&/g,'&amp;').replace(/</g,'&lt;').replace(/>/g,'&gt;').replace(/"/g,'&quot;').replace(/'/g,'&#39;');}
function money(v,c){var n=Number(v)||0;try{return new Intl.NumberFormat('en-US',{style:'currency',currency:(c||'USD').toUpperCase()}).format(n);}catch(e){return '$'+n.toFixed(2);}}
function load(){try{var v=JSON.parse(localStorage.getItem(KEY)||'[]');cart=Array.isArray(v)?v:[];}catch(e){cart=[];}}
function save(){try{localStorage.setItem(KEY,JSON.stringify(cart));}catch(e){}render();}
function count(){return cart.reduce(function(a,l){return a+(Number(l.quantity)||0);},0);}
function total(){return cart.reduce(function(a,l){return a+(Number(l.price)||0)*(Number(l.quantity)||0);},0);}
function currency(){return cart.length?(cart[0].currency||'USD'):'USD';}
var MAXQ=99;
function add(p,qty,vid,vtitle,vprice){qty=Math.min(MAXQ,Math.max(1,parseInt(qty,10)||1));vid=vid||'';
 for(var i=0;i<cart.length;i++){if(cart[i].id===p.id&&(cart[i].variant_id||'')===vid){cart[i].quantity=Math.min(MAXQ,cart[i].quantity+qty);save();toast('Added to cart');return;}}
 cart.push({id:p.id,title:p.title||'',price:(vprice!=null&&vprice!==''?Number(vprice):Number(p.price))||0,currency:p.currency||'USD',image:p.image||'',variant_id:vid,variant_title:vtitle||'',quantity:qty,slug:p.slug||''});
 save();toast('Added to cart');}
function setQty(i,q){if(!cart[i])return;if(q<1)cart.splice(i,1);else cart[i].quantity=Math.min(MAXQ,q);save();}
function removeLine(i){cart.splice(i,1);save();}
function clear(){cart=[];save();}
var toastEl=null,toastText=null,toastClose=null,toastTimer=null;
function hideToast(){clearTimeout(toastTimer);if(toastEl)toastEl.classList.remove('sf-toast--visible');}
function toast(msg,sticky){if(!toastEl){toastEl=document.createElement('div');toastEl.id='sf-toast';toastEl.className='sf-toast';
 toastText=document.createElement('span');toastText.className='sf-toast__text';toastClose=document.createElement('button');toastClose.type='button';toastClose.className='sf-toast__close';toastClose.setAttribute('aria-label','Dismiss');toastClose.addEventListener('click',hideToast);
 toastEl.appendChild(toastText);toastEl.appendChild(toastClose);document.body.appendChild(toastEl);}
 toastText.textContent=msg;toastClose.hidden=!sticky;toastEl.setAttribute('role',sticky?'alert':'status');toastEl.classList.add('sf-toast--visible');clearTimeout(toastTimer);
 if(!sticky)toastTimer=setTimeout(hideToast,2500);}
function render(){var n=count();document.querySelectorAll('[data-cart-count]').forEach(function(b){b.textContent=String(n);b.classList.toggle('sf-cart-badge--visible',n>0);});
 var list=document.getElementById('sf-cart-list');if(!list)return;
 var empty=document.getElementById('sf-cart-empty'),sum=document.getElementById('sf-cart-summary'),tot=document.getElementById('sf-cart-total');
 if(!cart.length){if(empty)empty.hidden=false;if(sum)sum.hidden=true;list.innerHTML='';return;}
 if(empty)empty.hidden=true;if(sum)sum.hidden=false;
 list.innerHTML=cart.map(function(l,i){return '<div class="sf-cart-row">'+(l.image?'<img src="'+esc(l.image)+'" alt="'+esc(l.title)+'" loading="lazy">':'<span></span>')+
 '<div><div class="sf-cart-row__title">'+esc(l.title)+'</div>'+(l.variant_title?'<div class="sf-cart-row__variant">'+esc(l.variant_title)+'</div>':'')+
 '<div class="sf-qty"><button type="button" data-cart-dec="'+i+'" aria-label="Decrease">-</button><input value="'+esc(l.quantity)+'" readonly aria-label="Quantity"><button type="button" data-cart-inc="'+i+'" aria-label="Increase">+</button></div></div>'+
 '<div class="sf-price">'+esc(money((Number(l.price)||0)*(Number(l.quantity)||0),l.currency))+'</div><button type="button" class="sf-cart-remove" data-cart-remove="'+i+'">Remove</button></div>';}).join('');
 if(tot)tot.textContent=money(total(),currency());}
function initTheme(){var t=null;try{t=localStorage.getItem('sf_theme');}catch(e){}if(t)document.documentElement.setAttribute('data-theme',t);
 document.querySelectorAll('.sf-theme-toggle').forEach(function(b){b.addEventListener('click',function(){var cur=document.documentElement.getAttribute('data-theme');var next=cur==='dark'?'light':'dark';document.documentElement.setAttribute('data-theme',next);try{localStorage.setItem('sf_theme',next);}catch(e){}});});}
function initMenu(){var b=document.querySelector('.sf-menu-toggle'),nav=document.querySelector('.sf-header__nav');if(!b||!nav)return;b.addEventListener('click',function(){var open=nav.classList.toggle('sf-header__nav--open');b.setAttribute('aria-expanded',open?'true':'false');});}
function initFade(){var els=document.querySelectorAll('.sf-fade-in');if(!els.length)return;if(!('IntersectionObserver' in window)){els.forEach(function(e){e.classList.add('sf-fade-in--visible');});return;}
 var io=new IntersectionObserver(function(entries){entries.forEach(function(en){if(en.isIntersecting){en.target.classList.add('sf-fade-in--visible');io.unobserve(en.target);}});},{threshold:0.1,rootMargin:'0px 0px -40px 0px'});els.forEach(function(e){io.observe(e);});}
function initAdd(){var b=document.getElementById('sf-add-to-cart');if(!b)return;b.addEventListener('click',function(){var p={};try{p=JSON.parse(b.getAttribute('data-product')||'{}');}catch(e){}
 var q=document.getElementById('sf-qty');var sel=document.querySelector('.sf-variants__option--selected');
 add(p,q?q.value:1,sel?sel.getAttribute('data-variant-id'):'',sel?sel.textContent.trim():'',sel?sel.getAttribute('data-variant-price'):null);});}
function initVariants(){var opts=Array.prototype.slice.call(document.querySelectorAll('.sf-variants__option'));
 function choose(o){opts.forEach(function(x){var on=x===o;x.classList.toggle('sf-variants__option--selected',on);x.setAttribute('aria-checked',on?'true':'false');x.tabIndex=on?0:-1;});
 var pr=o.getAttribute('data-variant-price'),el=document.querySelector('.sf-product__price');if(pr&&el)el.textContent=money(pr,o.getAttribute('data-currency'));}
 opts.forEach(function(o,i){o.addEventListener('click',function(){if(!o.disabled)choose(o);});
 o.addEventListener('keydown',function(e){var step={ArrowRight:1,ArrowDown:1,ArrowLeft:-1,ArrowUp:-1}[e.key];if(!step)return;e.preventDefault();
 for(var n=1;n<=opts.length;n++){var t=opts[(i+step*n+opts.length*n)%opts.length];if(!t.disabled){choose(t);t.focus();return;}}});});}
function initGallery(){var main=document.querySelector('.sf-product__main-image');var th=document.querySelectorAll('.sf-product__thumb');th.forEach(function(t){t.addEventListener('click',function(){if(main)main.src=t.getAttribute('data-full');th.forEach(function(x){x.classList.remove('sf-product__thumb--active');});t.classList.add('sf-product__thumb--active');});});}
function initCheckout(){var b=document.getElementById('sf-checkout-btn');if(!b)return;b.addEventListener('click',function(){load();render();if(!cart.length){toast('Your cart is empty.');return;}b.disabled=true;b.textContent='Processing...';
 fetch('/store/'+SLUG+'/checkout',{method:'POST',headers:{'Content-Type':'application/json'},body:JSON.stringify({items:cart})}).then(function(r){return r.json().catch(function(){return {};});}).then(function(d){
 if(d&&d.url){window.location.href=d.url;return;}toast((d&&d.error)||'Checkout failed',true);b.disabled=false;b.textContent='Checkout';}).catch(function(){toast('Network error',true);b.disabled=false;b.textContent='Checkout';});});}
function initQty(){var q=document.getElementById('sf-qty'),m=document.getElementById('sf-qty-minus'),p=document.getElementById('sf-qty-plus');if(!q)return;
 if(m)m.addEventListener('click',function(){q.value=Math.max(1,(parseInt(q.value,10)||1)-1);});if(p)p.addEventListener('click',function(){q.value=(parseInt(q.value,10)||1)+1;});}
function initCartRows(){var list=document.getElementById('sf-cart-list');if(!list)return;list.addEventListener('click',function(e){var t=e.target;if(!(t instanceof Element))return;
 if(t.hasAttribute('data-cart-dec')){var i=+t.getAttribute('data-cart-dec');setQty(i,(cart[i]?cart[i].quantity:1)-1);}
 else if(t.hasAttribute('data-cart-inc')){var j=+t.getAttribute('data-cart-inc');setQty(j,(cart[j]?cart[j].quantity:0)+1);}
 else if(t.hasAttribute('data-cart-remove')){removeLine(+t.getAttribute('data-cart-remove'));}});}
window.sfToast=toast;
window.sfCart={add:add,setQty:setQty,remove:removeLine,clear:clear,items:function(){return cart.slice();}};
function start(){load();
 try{if(new URLSearchParams(window.location.search).get('checkout')==='success'&&cart.length){cart=[];save();toast('Thank you for your order!');}}catch(e){}
 initTheme();initMenu();initFade();initAdd();initVariants();initGallery();initCheckout();initQty();initCartRows();render();}
if(document.readyState==='loading')document.addEventListener('DOMContentLoaded',start);else start();
})();)JS";

}  // namespace tovrane::storefront
